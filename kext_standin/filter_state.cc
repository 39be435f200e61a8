#include "kext_standin/filter_state.h"

#include <errno.h>
#include <string.h>

#include <climits>
#include <cstdio>

#include "kext_client/utf8.h"

namespace kestrune {
namespace {

enum CacheSlot { kCacheApps = 0, kCacheRanges = 1, kCacheProcs = 2 };

// Drops an incomplete multi-byte sequence at the end of `text`. Clients fill
// fields by bytes and may cut a character at the field's limit; keeping the
// cut bytes would make the whole listing unreadable as UTF-8.
std::string_view DropCutSequence(std::string_view text) {
  size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = text[n - back];
    if (c >= 0x80 && c <= 0xBF) continue;  // continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) return text.substr(0, n - back);
    break;
  }
  return text;
}

// Reads one text field of a record. `slash_ok` is false for the fields that
// a "/" would split in the rule text.
bool TakeField(const char* field, size_t width, bool slash_ok, std::string* out) {
  std::string_view text = DropCutSequence(FieldText(field, width));
  if (!IsValidUtf8(text)) return false;
  if (text.find('\n') != std::string_view::npos) return false;
  if (!slash_ok && text.find('/') != std::string_view::npos) return false;
  out->assign(text);
  return true;
}

void AppendEscaped(std::string_view raw, std::string* out) {
  std::string text = ReplaceInvalidUtf8(raw);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\x%02x", c);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
}

std::string RangeText(int32_t low, int32_t high) {
  if (low == high) return std::to_string(low);
  return std::to_string(low) + "-" + std::to_string(high);
}

std::shared_ptr<const std::string> WithNul(std::string text) {
  text.push_back('\0');
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

bool FilterAppEntry::SameText(const FilterAppEntry& o) const {
  return name == o.name && addr == o.addr && port == o.port && hash == o.hash && path == o.path;
}

std::string FilterAppEntry::RuleText() const {
  std::string text;
  text.reserve(name.size() + addr.size() + port.size() + hash.size() + path.size() + 4);
  text.append(name).push_back('/');
  text.append(addr).push_back('/');
  text.append(port).push_back('/');
  text.append(hash).push_back('/');
  text.append(path);
  return text;
}

int AppEntryFromRecord(const kestrune_app& rec, bool with_ranges, FilterAppEntry* out) {
  FilterAppEntry e;
  if (!TakeField(rec.name, sizeof(rec.name), false, &e.name) ||
      !TakeField(rec.addr, sizeof(rec.addr), false, &e.addr) ||
      !TakeField(rec.port, sizeof(rec.port), false, &e.port) ||
      !TakeField(rec.hash, sizeof(rec.hash), false, &e.hash) ||
      !TakeField(rec.path, sizeof(rec.path), true, &e.path)) {
    return EINVAL;
  }
  if (with_ranges) {
    e.addrRange = rec.addrRange;
    memcpy(e.octets, rec.octets, sizeof(e.octets));
    e.portRange = rec.portRange;
    e.portLow = rec.portLow;
    e.portHigh = rec.portHigh;
  }
  *out = std::move(e);
  return 0;
}

int ProcEntryFromRecord(const kestrune_proc& rec, ProcEntry* out) {
  // The process list is only listed (escaped) and compared, never parsed,
  // so its fields are kept as the client sent them.
  out->pid = rec.pid;
  out->command.assign(FieldText(rec.command, sizeof(rec.command)));
  out->path.assign(FieldText(rec.path, sizeof(rec.path)));
  out->hash.assign(FieldText(rec.hash, sizeof(rec.hash)));
  return 0;
}

std::string AppRangeLine(const FilterAppEntry& e) {
  std::string line = e.RuleText();
  line += "\taddr=";
  if (e.addrRange == 1) {
    for (int i = 0; i < 4; ++i) {
      if (i) line.push_back('.');
      line += RangeText(e.octets[i].low, e.octets[i].high);
    }
  } else {
    line += e.addr == "*" ? "any" : "exact";
  }
  line += "\tport=";
  if (e.portRange == 1) {
    line += std::to_string(e.portLow) + "-" + std::to_string(e.portHigh);
  } else {
    line += e.port == "*" ? "any" : "exact";
  }
  return line;
}

std::string ProcLine(const ProcEntry& p) {
  std::string line = std::to_string(p.pid);
  line.push_back('\t');
  AppendEscaped(p.command, &line);
  line.push_back('\t');
  AppendEscaped(p.path, &line);
  line.push_back('\t');
  AppendEscaped(p.hash, &line);
  return line;
}

FilterState::FilterState() = default;

long FilterState::SetPayloadLength(uint32_t option) {
  const FilterOption* o = FindFilterOption(option);
  return o == nullptr ? -1 : o->set_length;
}

int FilterState::SetPayloadError(uint32_t option, uint64_t length) {
  return kestrune::SetPayloadError(FindFilterOption(option), length);
}

int FilterState::Decode(uint32_t option, std::string_view payload, FilterChange* change) {
  const FilterOption* o = FindFilterOption(option);
  if (int err = kestrune::SetPayloadError(o, payload.size()); err != 0) return err;
  FilterChange c;
  c.option = o;
  KextWord word = 0;
  if (o->set_length == static_cast<long>(sizeof(KextWord))) {
    memcpy(&word, payload.data(), sizeof(word));
  }
  switch (o->kind) {
    case OptionKind::kSwitch:
      // A flag is a word; the status record keeps 32 bits of it.
      c.value = static_cast<int32_t>(word);
      break;
    case OptionKind::kAddApp:
    case OptionKind::kDelApp: {
      kestrune_app rec;
      memcpy(&rec, payload.data(), sizeof(rec));
      // Ranges count for an add only: a removal names the entry by its text.
      if (int err = AppEntryFromRecord(rec, o->kind == OptionKind::kAddApp, &c.app); err != 0) {
        return err;
      }
      break;
    }
    case OptionKind::kAddApps: {
      // Each record is checked as one added alone is; one that is not a
      // rule refuses the whole set.
      size_t n = payload.size() / sizeof(kestrune_app);
      c.apps.resize(n);
      for (size_t i = 0; i < n; ++i) {
        kestrune_app rec;
        memcpy(&rec, payload.data() + i * sizeof(rec), sizeof(rec));
        if (int err = AppEntryFromRecord(rec, true, &c.apps[i]); err != 0) return err;
      }
      break;
    }
    case OptionKind::kDelAllProc:
      break;
    case OptionKind::kDelProc:
      if (word < INT32_MIN || word > INT32_MAX) return EINVAL;
      c.proc.pid = static_cast<int32_t>(word);
      break;
    case OptionKind::kAddProc: {
      kestrune_proc rec;
      memcpy(&rec, payload.data(), sizeof(rec));
      if (int err = ProcEntryFromRecord(rec, &c.proc); err != 0) return err;
      break;
    }
    case OptionKind::kAnswer:
      memcpy(&c.answer, payload.data(), sizeof(c.answer));
      if (c.answer.question == 0 || c.answer.verdict > 1 ||
          c.answer.duration > static_cast<uint32_t>(AnswerDuration::kAlways)) {
        return EINVAL;
      }
      break;
    case OptionKind::kDelAnswer: {
      kestrune_answer_name rec;
      memcpy(&rec, payload.data(), sizeof(rec));
      std::string_view name = FieldText(rec.name, sizeof(rec.name));
      if (name.empty() || name.find('\n') != std::string_view::npos ||
          name.find('\t') != std::string_view::npos) {
        return EINVAL;
      }
      c.answer_name = std::string(name);
      break;
    }
    case OptionKind::kStats:
    case OptionKind::kListing:
    case OptionKind::kQuestions:
    case OptionKind::kAnswers:
      return ENOPROTOOPT;
  }
  *change = std::move(c);
  return 0;
}

int FilterState::Set(uint32_t option, std::string_view payload, FilterChange* change) {
  FilterChange c;
  if (int err = Decode(option, payload, &c); err != 0) return err;
  if (int err = Apply(c); err != 0) return err;
  if (change != nullptr) *change = std::move(c);
  return 0;
}

int FilterState::Apply(const FilterChange& c) {
  switch (c.kind()) {
    case OptionKind::kSwitch:
      switches_.*(c.option->field) = c.value;
      return 0;
    case OptionKind::kAddApp:
      return AddApp(c.app);
    case OptionKind::kDelApp:
      return DelApp(c.app);
    case OptionKind::kAddApps:
      return AddApps(c.apps);
    case OptionKind::kDelAllProc:
      procs_.clear();
      proc_bytes_ = 0;
      cache_[kCacheProcs].reset();
      return 0;
    case OptionKind::kDelProc:
      DelProc(c.proc.pid);
      return 0;
    case OptionKind::kAddProc:
      return AddProc(c.proc);
    case OptionKind::kStats:
    case OptionKind::kListing:
    case OptionKind::kQuestions:
    case OptionKind::kAnswer:  // the server's questions take it, not the state
    case OptionKind::kAnswers:
    case OptionKind::kDelAnswer:
      break;
  }
  return ENOPROTOOPT;
}

void FilterState::DelProc(int32_t pid) {
  // Removing a process that is not listed succeeds: the daemon removes
  // every process that exits, tracked or not.
  auto it = procs_.find(pid);
  if (it == procs_.end()) return;
  proc_bytes_ -= ProcLine(it->second).size() + 1;
  procs_.erase(it);
  cache_[kCacheProcs].reset();
}

int FilterState::AddApp(FilterAppEntry entry) {
  size_t bytes = AppRangeLine(entry).size() + 1;
  // The rule text names the text fields whole (only the last, the path, may
  // hold a "/"), so equal texts are the same rule: found without a walk.
  std::string text = entry.RuleText();
  if (auto same = app_ids_.find(text); same != app_ids_.end()) {
    FilterAppEntry& e = apps_[static_cast<size_t>(AppIndex(same->second))];
    // The same rule again: one entry, with the ranges of the latest add.
    app_range_bytes_ = app_range_bytes_ - (AppRangeLine(e).size() + 1) + bytes;
    entry.id = e.id;
    e = std::move(entry);
    cache_[kCacheRanges].reset();
    return 0;
  }
  if (apps_.size() >= kMaxApps || app_range_bytes_ + bytes + 1 > kMaxListingBytes) return ENOSPC;
  app_range_bytes_ += bytes;
  // After 2^32 additions the ids come round again: skip those still listed.
  do {
    ++last_app_id_;
  } while (last_app_id_ == 0 || AppIndex(last_app_id_) >= 0);
  entry.id = last_app_id_;
  app_index_[entry.id] = static_cast<int32_t>(apps_.size());
  app_ids_[std::move(text)] = entry.id;
  apps_.push_back(std::move(entry));
  cache_[kCacheApps].reset();
  cache_[kCacheRanges].reset();
  return 0;
}

int FilterState::AddApps(const std::vector<FilterAppEntry>& entries) {
  // All or none: the limits AddApp checks are checked for the whole set
  // first, so that no add below can fail once the first is made. A rule
  // the list holds (or that comes twice in the set) takes its place again
  // with the latest ranges, as AddApp does.
  size_t count = apps_.size();
  size_t bytes = app_range_bytes_;
  std::unordered_map<std::string, size_t> seen;  // text -> its line's bytes as it will be
  for (const FilterAppEntry& e : entries) {
    size_t b = AppRangeLine(e).size() + 1;
    std::string text = e.RuleText();
    auto s = seen.find(text);
    if (s != seen.end()) {
      bytes = bytes - s->second + b;
      s->second = b;
      continue;
    }
    if (const FilterAppEntry* listed = FindApp(e)) {
      bytes = bytes - (AppRangeLine(*listed).size() + 1) + b;
    } else {
      if (count >= kMaxApps || bytes + b + 1 > kMaxListingBytes) return ENOSPC;
      ++count;
      bytes += b;
    }
    seen.emplace(std::move(text), b);
  }
  for (const FilterAppEntry& e : entries) {
    int err = AddApp(e);
    if (err != 0) abort();  // the checks above are AddApp's own
  }
  return 0;
}

const FilterAppEntry* FilterState::FindApp(const FilterAppEntry& entry) const {
  auto same = app_ids_.find(entry.RuleText());
  if (same == app_ids_.end()) return nullptr;
  int32_t i = AppIndex(same->second);
  return i < 0 ? nullptr : &apps_[static_cast<size_t>(i)];
}

int FilterState::DelApp(const FilterAppEntry& entry) {
  auto same = app_ids_.find(entry.RuleText());
  if (same == app_ids_.end()) return ENOENT;
  auto it = apps_.begin() + AppIndex(same->second);
  app_ids_.erase(same);
  app_range_bytes_ -= AppRangeLine(*it).size() + 1;
  apps_.erase(it);
  // The later entries moved up one place.
  app_index_stale_ = true;
  cache_[kCacheApps].reset();
  cache_[kCacheRanges].reset();
  return 0;
}

int FilterState::AddProc(ProcEntry entry) {
  size_t bytes = ProcLine(entry).size() + 1;
  auto it = procs_.find(entry.pid);
  size_t old = it == procs_.end() ? 0 : ProcLine(it->second).size() + 1;
  if (it == procs_.end() && procs_.size() >= kMaxProcs) return ENOSPC;
  if (proc_bytes_ - old + bytes + 1 > kMaxListingBytes) return ENOSPC;
  proc_bytes_ = proc_bytes_ - old + bytes;
  int32_t pid = entry.pid;
  procs_[pid] = std::move(entry);
  cache_[kCacheProcs].reset();
  return 0;
}

FilterState::GetResult FilterState::Get(uint32_t option) const {
  GetResult r;
  switch (option) {
    case KESTRUNER_STATS: {
      kestrune_stats s = Stats();
      r.value = std::make_shared<const std::string>(reinterpret_cast<const char*>(&s), sizeof(s));
      return r;
    }
    // The three listings, each a text of its own.
    case KESTRUNER_GETAPP:
      if (!cache_[kCacheApps]) cache_[kCacheApps] = WithNul(AppListing());
      r.value = cache_[kCacheApps];
      return r;
    case KESTRUNER_GETAPP_RANGE:
      if (!cache_[kCacheRanges]) cache_[kCacheRanges] = WithNul(AppRangeListing());
      r.value = cache_[kCacheRanges];
      return r;
    case KESTRUNER_GETPROCLIST:
      if (!cache_[kCacheProcs]) cache_[kCacheProcs] = WithNul(ProcListing());
      r.value = cache_[kCacheProcs];
      return r;
    default:
      r.error = ENOPROTOOPT;
      return r;
  }
}

kestrune_stats FilterState::Stats() const {
  kestrune_stats s = switches_;
  s.appsCount = static_cast<int32_t>(apps_.size());
  return s;
}

int32_t FilterState::AppIndex(uint32_t id) const {
  if (app_index_stale_) {
    app_index_.clear();
    for (size_t i = 0; i < apps_.size(); ++i) app_index_[apps_[i].id] = static_cast<int32_t>(i);
    app_index_stale_ = false;
  }
  auto it = app_index_.find(id);
  return it == app_index_.end() ? -1 : it->second;
}

const ProcEntry* FilterState::Proc(int32_t pid) const {
  auto it = procs_.find(pid);
  return it == procs_.end() ? nullptr : &it->second;
}

std::vector<int32_t> FilterState::ProcIds() const {
  std::vector<int32_t> ids;
  ids.reserve(procs_.size());
  for (const auto& [pid, proc] : procs_) ids.push_back(pid);
  return ids;
}

const std::string* FilterState::ProcHash(int32_t pid) const {
  const ProcEntry* p = Proc(pid);
  return p ? &p->hash : nullptr;
}

std::string FilterState::AppListing() const {
  std::string text;
  for (const FilterAppEntry& e : apps_) {
    text += e.RuleText();
    text.push_back('\n');
  }
  return text;
}

std::string FilterState::AppRangeListing() const {
  std::string text;
  for (const FilterAppEntry& e : apps_) {
    text += AppRangeLine(e);
    text.push_back('\n');
  }
  return text;
}

std::string FilterState::ProcListing() const {
  std::string text;
  for (const auto& [pid, p] : procs_) {
    text += ProcLine(p);
    text.push_back('\n');
  }
  return text;
}

}  // namespace kestrune
