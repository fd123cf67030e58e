#include "quic/handshake_activity.h"

namespace hq::quic {

asio::execution_context::id HandshakeActivity::id;

}  // namespace hq::quic
