#pragma once

// Which page each section of a tab gets. The tab builds its pages by walking
// SECTION_ITEMS and asking this table; a new section adds its factory here
// and nothing in the tab.

#include <span>
#include <string_view>

#include "ui/widgets/section_hub.h"

namespace tv {

class SessionPage;

// Builds a section's page as a child of context.parent and makes its set-up
// calls; never returns null.
using PageFactory = SessionPage* (*)(const SectionContext& context);

struct SectionPageEntry {
    const char* id;  // an id of SECTION_ITEMS
    PageFactory make;
};

// The sections that have a page of their own in this build.
std::span<const SectionPageEntry> section_pages();

// The page of a section this build does not have: the table's default.
SessionPage* make_unavailable_page(const SectionContext& context);

// The factory of a section id, or make_unavailable_page.
PageFactory page_factory(std::string_view section_id);

}  // namespace tv
