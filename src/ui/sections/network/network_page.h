#pragma once

// The network section: the server's interfaces and listening sockets.

namespace tv {

class SessionPage;
struct SectionContext;

SessionPage* make_network_page(const SectionContext& context);

}  // namespace tv
