# Every outside library, found once; folders link the qv::* names.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(BZip2 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)
find_package(pugixml REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)

add_library(qv_deps_core INTERFACE)
target_link_libraries(qv_deps_core INTERFACE
    Threads::Threads nlohmann_json::nlohmann_json SQLite::SQLite3 BZip2::BZip2
    OpenSSL::SSL OpenSSL::Crypto Boost::headers Boost::system pugixml::pugixml
    PkgConfig::SODIUM PkgConfig::LIBZIP ${CMAKE_DL_LIBS})
# libcurl's headers only: the HTTP module opens the library at its first request (core/net/curl_library.h).
target_include_directories(qv_deps_core INTERFACE ${CURL_INCLUDE_DIRS})
add_library(qv::deps ALIAS qv_deps_core)

if(QUORVANE_GUI)
    find_package(Qt5 5.15 REQUIRED COMPONENTS Core Gui Widgets)
    set(CMAKE_AUTOMOC ON)
    set(CMAKE_AUTORCC ON)
    # Forms (.ui) such as the legacy edition's are compiled with their folder's library.
    set(CMAKE_AUTOUIC ON)
endif()

if(QUORVANE_TESTS)
    find_package(GTest REQUIRED)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(QUORVANE_BENCH)
    find_package(benchmark REQUIRED)
endif()
