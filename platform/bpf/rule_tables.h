// The loader's side of the rule maps (filter_maps.h): it files each rule a
// name has under the keys the programs look up (a hash key per address
// prefix and port, a digest's id) or in the name's range chunks, keeps what
// it wrote, and turns each change (a name's rules replaced, one rule added
// or removed) into the fewest map writes, in an order that lets a program
// see the old rules or the new. Capacity is counted before anything is
// written: a change that would not fit is refused whole (ENOSPC), the maps
// as they were. The maps themselves are behind RuleMapWriter, so that this
// runs on the kernel's maps (kernel_filter_linux.cc) and, in tests, on
// memory.
//
// Threading: one caller at a time.
#ifndef KESTRUNE_PLATFORM_BPF_RULE_TABLES_H_
#define KESTRUNE_PLATFORM_BPF_RULE_TABLES_H_

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/bpf/filter_maps.h"

namespace kestrune {

class RuleMapWriter {
 public:
  enum Map { kNames, kRules, kRanges, kDigests, kHits };
  virtual ~RuleMapWriter() = default;
  // Writes or deletes one element of `map` (its key and value types are
  // those of filter_maps.h; kHits: a rule id and one ks_hits, which the
  // writer gives every CPU); 0 or an errno. Delete of a missing element: 0.
  virtual int Update(Map map, const void* key, const void* value) = 0;
  virtual int Delete(Map map, const void* key) = 0;
};

// The capacity of each map, as the programs declare them.
struct RuleCapacity {
  size_t names = KS_MAX_NAMES;
  size_t rule_keys = KS_MAX_RULE_KEYS;
  size_t range_chunks = 4 * KS_MAX_NAMES + 2 * KS_MAX_RANGE_CHUNKS;
  size_t range_chunks_per_name = KS_MAX_RANGE_CHUNKS;
  size_t digests = KS_MAX_DIGESTS;
};

class RuleTables {
 public:
  // `writer` is borrowed and must outlive this.
  explicit RuleTables(RuleMapWriter* writer, RuleCapacity capacity = {});

  // Generations and digest ids that maps written by an earlier filter
  // already use: later ones are chosen above them. Call before the first
  // change when taking over such maps.
  void Adopt(uint32_t max_gen, uint32_t max_digest_id);

  // Replaces every rule of `name` (shorter than KS_NAME_LEN) with `rules`;
  // none: the name has no rules. Returns 0, ENOSPC (a map would be full:
  // nothing changed), or the errno of a write that failed (what it had
  // written is taken back; the name keeps its old rules).
  int Replace(const std::string& name, const std::vector<ks_rule>& rules, uint64_t now_ns);
  // Adds one rule to `name` (a rule with the same id is replaced). Same
  // results as Replace.
  int Add(const std::string& name, const ks_rule& rule, uint64_t now_ns);
  // Removes the rule with `id` from `name`: 0, ENOENT when there is none,
  // or a write's errno.
  int Remove(const std::string& name, uint32_t id, uint64_t now_ns);

  // Whether an element that the maps hold was written by this loader (for
  // the sweep after a takeover: what an earlier filter left goes).
  bool OwnsRuleKey(const ks_rule_key& key) const;
  bool OwnsRangeKey(const ks_range_key& key) const;
  bool OwnsDigest(const ks_digest_key& key, uint32_t id) const;
  bool OwnsHits(uint32_t id) const { return hit_ids_.count(id) > 0; }
  // Deletes `key` of `map` once a program can no longer be reading it.
  void DeleteLater(RuleMapWriter::Map map, const void* key, uint64_t now_ns);
  // Deletes what DeleteLater and the changes set aside more than a
  // millisecond before `now_ns` (every one with `all`).
  void Purge(uint64_t now_ns, bool all);

  // The rules of `name` as given, by id; empty when it has none.
  std::vector<ks_rule> RulesOf(const std::string& name) const;
  std::vector<std::string> Names() const;
  // Elements in use, for tests and capacity reports.
  size_t rule_keys() const { return rule_keys_; }
  size_t range_chunks() const { return range_chunks_; }
  size_t digests() const { return digests_.size(); }

 private:
  // A key of the rule map without the name, generation and digest.
  struct SlotKey {
    uint8_t kind = 0;
    uint8_t addr[16] = {};
    uint16_t port = 0;
    bool operator<(const SlotKey& o) const;
  };
  // The rules at one slot key: orders and ids by digest id (0: none).
  using Slot = std::map<uint32_t, std::set<std::pair<uint32_t, uint32_t>>>;
  struct Name {
    uint32_t gen = 0;
    uint32_t range_gen = 0;
    uint32_t range_chunks = 0;  // range_keys.size()
    std::vector<ks_range_key> range_keys;  // the chunks written for range_gen
    std::map<uint32_t, ks_rule> rules;  // by id
    std::map<SlotKey, Slot> slots;
    std::vector<ks_range_rule> ranges;  // by bucket, then order
    std::array<int, KS_KINDS> kind_keys{};
    std::array<int, KS_KINDS> digest_kind_keys{};
    int digest_rules = 0;
  };
  struct Digest {
    uint32_t id = 0;
    int refs = 0;
  };
  struct Later {
    uint64_t since_ns;
    RuleMapWriter::Map map;
    std::string key;
    bool counted;  // in rule_keys_ / range_chunks_ (false: an earlier filter's)
  };

  // Where `rule` is filed: its slot keys and scanned rules (digest id
  // `digest`).
  static void Parts(const ks_rule& rule, uint32_t digest, std::vector<SlotKey>* keys,
                    std::vector<ks_range_rule>* ranges);
  static size_t SlotElements(const Slot& slot) { return slot.size() + (slot.count(0) ? 0 : 1); }
  static ks_rule_slot SlotValue(const Slot& slot, uint32_t digest);
  ks_rule_key RuleKey(const std::string& name, uint32_t gen, const SlotKey& k,
                      uint32_t digest) const;
  static ks_name_value NameValue(const Name& n);
  // The chunks `ranges` (sorted by RangeBefore) take.
  static size_t ChunksFor(const std::vector<ks_range_rule>& ranges);
  // The digest id of `rule` (0: none), known or to be made.
  std::string DigestText(const ks_rule& rule) const;
  uint32_t DigestId(const std::string& text) const;
  // Builds the tables of `rules` for `name` into *out (digest ids assigned
  // into *new_digests for texts not yet known).
  void Build(const std::vector<ks_rule>& rules, Name* out,
             std::map<std::string, uint32_t>* new_digests);
  // Writes the range chunks of `n` (n->ranges) under generation `gen` into
  // n->range_keys: 0, or an errno with nothing written.
  int WriteRanges(const std::string& name, Name* n, uint32_t gen);
  void DropRanges(const std::vector<ks_range_key>& keys, uint64_t now_ns);
  void Later_(RuleMapWriter::Map map, const void* key, size_t size, uint64_t now_ns);
  // Deletes at once elements written by a change that failed.
  void Unwrite(const std::vector<ks_rule_key>& keys);
  // Takes references on, or releases, the digests of `n`'s rules.
  void HoldDigests(const Name& n, int delta, uint64_t now_ns);
  // Notes rule `id` as one whose hit counter the tables own (the programs
  // make the element at the rule's first hit), or removes its counter.
  void MakeHits(uint32_t id);
  void DropHits(uint32_t id);

  RuleMapWriter* writer_;
  RuleCapacity cap_;
  uint32_t next_gen_ = 1;
  uint32_t next_digest_ = 1;
  std::map<std::string, Name> names_;
  std::map<std::string, Digest> digests_;
  size_t rule_keys_ = 0;
  size_t range_chunks_ = 0;
  std::vector<Later> later_;
  std::unordered_set<uint32_t> hit_ids_;  // rules with a hit counter
};

}  // namespace kestrune

#endif  // KESTRUNE_PLATFORM_BPF_RULE_TABLES_H_
