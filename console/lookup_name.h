#pragma once
// Object names carry the style sheet's roles ("primary", "danger", "muted"), so the window members other code and
// tests look up are named by a property of their own.
#include <QObject>

namespace qv {

inline constexpr const char* SPEC_NAME_PROPERTY = "spec_name";

template <class T>
T* with_spec_name(T* object, const char* name) {
    object->setProperty(SPEC_NAME_PROPERTY, QString::fromLatin1(name));
    return object;
}

}  // namespace qv
