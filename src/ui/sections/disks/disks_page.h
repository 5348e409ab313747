#pragma once

// The disks section: mounted file systems and block devices.

namespace tv {

class SessionPage;
struct SectionContext;

SessionPage* make_disks_page(const SectionContext& context);

}  // namespace tv
