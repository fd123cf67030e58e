// No stream is registered yet, so a connection's teardown has none to end.
#include "ffi/stream_teardown.h"

namespace hq::ffi {

void teardown_connection_streams(RuntimeShared&, ConnectionEntry&, std::uint64_t, const std::string&) {}

}  // namespace hq::ffi
