#include "quic/datagram_arrivals.h"

namespace hq::quic {

asio::execution_context::id DatagramArrivals::id;

}  // namespace hq::quic
