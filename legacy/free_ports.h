#pragma once
// The DevTools ports the legacy window hands to accounts: 9555 to 9999, taken only when free.
#include <vector>

namespace qv::legacy {

inline constexpr int FIRST_ACCOUNT_PORT = 9555;
inline constexpr int LAST_ACCOUNT_PORT = 9999;

// Whether a TCP socket can be bound to 0.0.0.0 at the port (no address-reuse option); the socket is closed at once.
bool isPortAvailable(int port);
// The free ports of the range, ascending.
std::vector<int> scan_free_ports(int first = FIRST_ACCOUNT_PORT, int last = LAST_ACCOUNT_PORT);

}  // namespace qv::legacy
