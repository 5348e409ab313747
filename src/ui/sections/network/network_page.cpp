/*
 * Builds the network section as a plain text panel whose content comes from
 * system_info::network_info, handed over as a function pointer.
 */
#include "ui/sections/network/network_page.h"

#include "core/i18n.h"
#include "core/ssh/system_info.h"
#include "ui/widgets/section_hub.h"
#include "ui/widgets/simple_text_panel.h"

namespace tv {

SessionPage* make_network_page(const SectionContext& context) {
    return new SimpleTextPanel(i18n::tr("network.title"), &system_info::network_info,
                               context.parent);
}

}  // namespace tv
