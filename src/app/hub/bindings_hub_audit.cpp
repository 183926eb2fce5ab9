// The hub's audit trail in the console: events by filter, the chain check,
// and the CSV export gathered page by page from the hub's cursor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "app/app.h"
#include "app/hub/options.h"
#include "app/hub/register.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::app::hubconsole {

namespace {

constexpr int64_t kExportPageSize = 1000;
// The export stops gathering at this many rows; the rest follows from its cursor.
constexpr size_t kExportRowLimit = 200'000;
constexpr size_t kCSVBuffer = 4096;

uiruntime::Context windowContext() {
  App* app = ActiveApp();
  return app ? app->Context() : uiruntime::Context{};
}

// A text cell a spreadsheet would read as a formula (or whose formula a
// leading blank would hide) starts with an apostrophe: the hub's audit details
// are written by other people, and the file is made to be opened in one.
std::string guardFormula(std::string s) {
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) {
    s.insert(s.begin(), '\'');
  }
  return s;
}

bool startsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  return IsSpace(DecodeRune(s).rune);
}

// Quoted when it holds a comma, a quote or a line break, or begins with white
// space; inner quotes doubled.
void appendField(std::string& out, std::string_view field) {
  const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos || startsWithSpace(field);
  if (!quote) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

struct Cell {
  std::string text;
  bool isText;  // numbers are written as they are
};

std::vector<Cell> rowOf(const admin::AuditEvent& e) {
  auto num = [](int64_t v) { return Cell{std::to_string(v), false}; };
  auto txt = [](const std::string& v) { return Cell{v, true}; };
  // "details" after "retention_until", unlike the record's own order.
  return {num(e.ID),        txt(e.TenantID),       num(e.Timestamp), txt(e.ActorType), num(e.ActorID),
          txt(e.Action),    txt(e.Resource),       num(e.ResourceID), txt(e.IP),        txt(e.RequestID),
          num(e.RetentionUntil), txt(e.Details),  txt(e.PrevHash),  txt(e.RowHash)};
}

const std::vector<std::string> kHeader{"id",          "tenant_id",  "timestamp",       "actor_type", "actor_id",
                                       "action",      "resource",   "resource_id",     "ip",         "request_id",
                                       "retention_until", "details", "prev_hash",      "row_hash"};

// A file written through a fixed buffer; the first failure is kept.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  bool Write(std::string_view s) {
    buf_ += s;
    return buf_.size() < kCSVBuffer || Flush();
  }
  bool Flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      const ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return true;
  }
  int err() const { return err_; }

 private:
  int fd_;
  std::string buf_;
  int err_ = 0;
};

void writeRecord(BufferedFile& f, const std::vector<std::string>& fields, bool& ok) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    appendField(line, fields[i]);
  }
  line += '\n';
  if (ok) ok = f.Write(line);
}

}  // namespace

Result<void> writeAuditCSV(const std::string& path, const std::vector<admin::AuditEvent>& events) {
  // The user's own file in a folder they chose.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Errorf("failed to create export file: %w", ErrnoError("open " + path, errno)));
  BufferedFile file(fd);
  bool ok = true;
  writeRecord(file, kHeader, ok);
  std::vector<std::string> fields;
  for (const auto& e : events) {
    if (!ok) break;
    fields.clear();
    for (auto& cell : rowOf(e)) fields.push_back(cell.isText ? guardFormula(std::move(cell.text)) : cell.text);
    writeRecord(file, fields, ok);
  }
  if (ok) ok = file.Flush();
  std::optional<Error> failure;
  if (!ok) failure = Errorf("failed to write export file: %w", ErrnoError("write " + path, file.err()));
  if (::close(fd) != 0 && !failure) failure = ErrnoError("close " + path, errno);
  if (failure) {
    ::unlink(path.c_str());
    return Fail(*failure);
  }
  return {};
}

Result<std::string> defaultAuditSaveDialog(const uiruntime::SaveDialogOptions& options) {
  return uiruntime::SaveFileDialog(windowContext(), options);
}
SaveDialogFunc auditSaveDialog = defaultAuditSaveDialog;

Result<admin::AuditEventList> HubListAuditEvents(const admin::AuditQuery& q) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.ListAuditEvents(ctx, q); });
}

Result<admin::ChainVerifyResult> HubVerifyAuditChain(const admin::ChainVerifyQuery& q) {
  return withClient([&](const admin::Client& c, const Context& ctx) { return c.VerifyAuditChain(ctx, q); });
}

Result<AuditExportResult> HubExportAuditEvents(const admin::AuditExportQuery& query) {
  return withClient([&](const admin::Client& c, const Context& ctx) -> Result<AuditExportResult> {
    admin::AuditExportQuery page = query;
    page.Limit = kExportPageSize;
    std::vector<admin::AuditEvent> rows;
    // A cursor the hub hands out twice would fetch the same pages forever.
    std::set<int64_t> asked{page.Cursor};
    int64_t next = 0;
    int pages = 0;
    for (;;) {
      auto got = c.ExportAuditEvents(ctx, page);
      if (!got) return Fail(got.error());
      ++pages;
      rows.insert(rows.end(), std::make_move_iterator(got->Events.begin()), std::make_move_iterator(got->Events.end()));
      next = got->NextCursor;
      uiruntime::EventsEmit(windowContext(), "hub:audit-export", Json{{"rows", rows.size()}, {"pages", pages}});
      if (next == 0 || rows.size() >= kExportRowLimit) break;
      if (!asked.insert(next).second) {
        return Fail(Errorf("hub admin: the hub's export gave cursor %d again after %d pages", next, pages));
      }
      page.Cursor = next;
    }

    uiruntime::SaveDialogOptions opts;
    opts.title = "Export Audit Log";
    opts.default_filename = "audit-events.csv";
    opts.filters = {{"CSV", "*.csv"}};
    auto path = auditSaveDialog(opts);
    if (!path) return Fail(path.error());
    if (path->empty()) return AuditExportResult{};
    if (auto w = writeAuditCSV(*path, rows); !w) return Fail(w.error());
    AuditExportResult out;
    out.Path = *path;
    out.Rows = static_cast<int64_t>(rows.size());
    if (next != 0) {
      out.Truncated = true;
      out.NextCursor = next;
    }
    return out;
  });
}

Result<void> registerHubAuditBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "HubListAuditEvents", [](AuditQueryArg q) { return HubListAuditEvents(q.query()); }, {"query"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "HubVerifyAuditChain", [](ChainVerifyQueryArg q) { return HubVerifyAuditChain(q.query()); }, {"query"});
      !r) {
    return r;
  }
  return table.Register(
      "HubExportAuditEvents", [](AuditExportQueryArg q) { return HubExportAuditEvents(q.query()); }, {"query"});
}

}  // namespace deck::app::hubconsole
