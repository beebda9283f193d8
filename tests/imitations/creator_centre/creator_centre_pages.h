#pragma once
// The HTML of the imitation's pages. Every label that the publishing engine looks for is an element's own text,
// and block elements keep one label per line of document.body.innerText.
#include <string>

#include "tests/imitations/creator_centre/creator_centre.h"

namespace qv::imitation {

std::string login_page_html(const std::string& variant);
std::string profile_page_html(const CreatorBehaviour& b);
std::string publish_page_html(const CreatorBehaviour& b);
std::string manage_page_html(const CreatorBehaviour& b);

}  // namespace qv::imitation
