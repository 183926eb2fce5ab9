// What a desktop toast says and which page a click on it opens.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "notify/event.h"

namespace deck::notify::desktop {

// The button category every toast carries.
inline constexpr const char* kCategoryOpen = "deck-open";

struct KindMeta {
  std::string page;
  std::string tab;
};
// Empty page and tab for a kind the table does not know.
KindMeta kindMeta(std::string_view kind);

struct Labels {
  std::map<std::string, std::string> KindTitles;
  std::string DefaultTitle;
  std::string StuckErrorTitle;
  std::string RoutineFailedTitle;
  std::string TestBody;
  std::string SummaryTitle;  // takes the kind's title and the count
  std::string SummaryBody;   // takes the count
  std::string NameSeparator;
  std::string MoreSuffix;
  std::string OpenButton;
};

Labels ChineseLabels();
Labels EnglishLabels();
// Chinese for any code starting "zh" (case and surrounding space ignored).
Labels LabelsFor(std::string_view lang);
using LabelProvider = std::function<Labels()>;
// Installed at start-up from the language setting; empty goes back to Chinese.
void SetDefaultLabels(LabelProvider provider);
Labels labels();
std::string kindLabel(const Labels& l, std::string_view kind);

struct RenderedToast {
  std::string Title;
  std::string Body;
  std::string Category;
  std::string Page;
  std::string Tab;
};

RenderedToast Render(const Event& e);
RenderedToast RenderSummary(std::string_view kind, int count, const std::vector<std::string>& names);
std::string summaryName(const Event& e);

std::string cleanText(std::string_view s);
std::string cleanInline(std::string_view s);
std::string shortenPaths(std::string_view s);
std::string lastSegment(std::string_view path);
std::string truncateRunes(std::string_view s, size_t n);

}  // namespace deck::notify::desktop
