#pragma once
// Finding the browser program and a free DevTools port. Plain functions: a worker process needs them without
// building an account service.
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/platform_config.h"

namespace qv {

inline constexpr std::string_view CHROME_NOT_FOUND = "没有找到谷歌浏览器，请先安装 Google Chrome。";
inline constexpr std::string_view NO_FREE_DEBUG_PORT = "没有可用的 Chrome 调试端口。";

class ChromeLookupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the browser is looked for, in order.
std::vector<std::string> chrome_path_candidates();

// The first candidate that is an executable file; throws ChromeLookupError(CHROME_NOT_FOUND) when none is.
std::string chrome_path();
std::string chrome_path(const std::vector<std::string>& candidates);

// The first port of start..end (both included), not excluded, on which a connection to 127.0.0.1 is refused.
// Nothing is reserved: a second caller must exclude the first one's result. Throws
// ChromeLookupError(NO_FREE_DEBUG_PORT) when no port qualifies.
int free_port(int start = KUAISHOU_DEBUG_PORT_START, int end = KUAISHOU_DEBUG_PORT_END,
              const std::set<int>& excluded = {});

}  // namespace qv
