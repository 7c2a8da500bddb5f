#pragma once

namespace pivra::stream {

// One poll of the descriptor for writability, without waiting. A descriptor in error or hung
// up is not writable, although Linux also reports POLLOUT for it (so that a write fails at once).
bool isWritableNow(int fd);

}  // namespace pivra::stream
