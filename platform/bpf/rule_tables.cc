/*
 * Keeps named sets of rules in memory and mirrors them into BPF maps through a writer. Each rule
 * is split into exact-lookup keys and, where its address or port cannot be one key, range rules
 * packed into chunks. A name's element carries the generations its keys and chunks are stored
 * under, so a whole new set is written out of sight and then switched in by one update of that
 * element. What the switch leaves behind is queued with a time and deleted by a later purge, and
 * until then it counts against the capacity. The calls share the rule, chunk, generation and
 * digest counters, so each failing path has to put back what it changed.
 */
#include "platform/bpf/rule_tables.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

namespace kestrune {
namespace {

// A program that read a name's element just before it changed may go on
// looking up the keys of that generation for a moment; what a change sets
// aside is deleted this much later.
constexpr uint64_t kGraceNs = 1000000;

uint32_t BucketOf(const ks_range_rule& r) {
  if (r.mode != KS_RANGE_V4) return KS_RANGE_V6;
  return r.addr[0] == r.addr[4] ? r.addr[0] : KS_RANGE_WIDE;
}

// Buckets must be contiguous for the chunking, so they sort first. Within a bucket the lowest
// order comes first, and the id settles equal orders, so the result does not depend on how the
// rules were given.
bool RangeBefore(const ks_range_rule& a, const ks_range_rule& b) {
  uint32_t x = BucketOf(a), y = BucketOf(b);
  if (x != y) return x < y;
  return a.order != b.order ? a.order < b.order : a.id < b.id;
}

}  // namespace

// The whole address array is compared, including the bytes beyond a shorter prefix, so two keys of
// one prefix are equal only if those bytes agree too.
bool RuleTables::SlotKey::operator<(const SlotKey& o) const {
  if (kind != o.kind) return kind < o.kind;
  if (port != o.port) return port < o.port;
  return memcmp(addr, o.addr, sizeof addr) < 0;
}

RuleTables::RuleTables(RuleMapWriter* writer, RuleCapacity capacity)
    : writer_(writer), cap_(capacity) {}

// Moves both counters past numbers already in use, so that new elements cannot share a generation
// or digest id with old ones. With max_gen 7 the next generation is at least 8; a counter that is
// already higher stays.
void RuleTables::Adopt(uint32_t max_gen, uint32_t max_digest_id) {
  next_gen_ = std::max(next_gen_, max_gen + 1);
  next_digest_ = std::max(next_digest_, max_digest_id + 1);
}

// Splits one rule into at most one IPv4 part and one IPv6 part, each either a slot key or a range
// rule. Add and Remove run it again on a single rule and rely on getting the same parts as Build
// did, so the result must depend on the rule and digest alone.
void RuleTables::Parts(const ks_rule& r, uint32_t digest, std::vector<SlotKey>* keys,
                       std::vector<ks_range_rule>* ranges) {
  if (r.port == KS_NEVER) return;
  bool port_range = false;
  bool port_exact = false;
  uint16_t port = 0;
  if (r.port == KS_RANGE) {
    // Ports 443 to 443 become an exact port, which a key can hold. Ports 0 to 65535 set neither
    // flag and mean any port, while 80 to 90 forces a range rule even when the address would fit a
    // key.
    if (r.plo == r.phi) {
      port_exact = true;
      port = r.plo;
    } else if (!(r.plo == 0 && r.phi == 65535)) {
      port_range = r.plo < r.phi;
      if (!port_range) return;  // an empty range matches nothing
    }
  }
  ks_range_rule base{};
  base.plo = port_range ? r.plo : port_exact ? port : 0;
  base.phi = port_range ? r.phi : port_exact ? port : 65535;
  base.digest = digest;
  base.order = r.order;
  base.id = r.id;
  // The low bit of the kind tells an exact port from any port, so a rule for port 0 does not share
  // a key with a rule for all ports, whose port field is 0 as well.
  auto slot = [&](int len, const uint8_t* addr, int bytes) {
    SlotKey k;
    k.kind = static_cast<uint8_t>(len * 2 + (port_exact ? 1 : 0));
    if (bytes > 0) memcpy(k.addr, addr, static_cast<size_t>(bytes));
    k.port = port;
    keys->push_back(k);
  };
  if (r.v4 != KS_NEVER) {
    uint8_t lo[4] = {0, 0, 0, 0}, hi[4] = {255, 255, 255, 255};
    if (r.v4 == KS_RANGE) {
      memcpy(lo, r.lo, 4);
      memcpy(hi, r.hi, 4);
    }
    // Whole octets first, then only wildcards: a prefix of that many bytes.
    int exact = 0;
    while (exact < 4 && lo[exact] == hi[exact]) ++exact;
    bool prefix = true;
    for (int i = exact; i < 4; ++i) prefix = prefix && lo[i] == 0 && hi[i] == 255;
    bool empty = false;
    for (int i = 0; i < 4; ++i) empty = empty || lo[i] > hi[i];
    if (empty) {
      // matches no IPv4 address
    } else if (prefix && !port_range) {
      slot(KS_LEN_V4_0 + exact, lo, exact);
    } else {
      ks_range_rule x = base;
      x.mode = KS_RANGE_V4;
      memcpy(x.addr, lo, 4);
      memcpy(x.addr + 4, hi, 4);
      ranges->push_back(x);
    }
  }
  if (r.v6 != KS_NEVER) {
    bool any = r.v6 == KS_ANY;
    if (!port_range) {
      slot(any ? KS_LEN_V6_ANY : KS_LEN_V6_128, r.addr6, any ? 0 : 16);
    } else {
      ks_range_rule x = base;
      x.mode = any ? KS_RANGE_V6_ANY : KS_RANGE_V6_EXACT;
      if (!any) memcpy(x.addr, r.addr6, 16);
      ranges->push_back(x);
    }
  }
}

// For a digest's own key the answer is the first rule with that digest. For digest 0 it is the
// first rule of all, with the first rule that has no digest kept apart as plain. If a slot holds
// order 5, id 9 without a digest and order 2, id 4 with digest 3, key 0 gets first 2/4 and plain
// 5/9, and key 3 gets first 2/4 and no plain.
ks_rule_slot RuleTables::SlotValue(const Slot& slot, uint32_t digest) {
  ks_rule_slot v{KS_ORDER_NONE, 0, KS_ORDER_NONE, 0};
  if (digest != 0) {
    auto it = slot.find(digest);
    if (it != slot.end() && !it->second.empty()) {
      v.first = it->second.begin()->first;
      v.first_id = it->second.begin()->second;
    }
    return v;
  }
  for (const auto& [d, set] : slot) {
    if (set.empty()) continue;
    std::pair<uint32_t, uint32_t> f = *set.begin();
    if (f.first < v.first || (f.first == v.first && f.second < v.first_id)) {
      v.first = f.first;
      v.first_id = f.second;
    }
    if (d == 0) {
      v.plain = f.first;
      v.plain_id = f.second;
    }
  }
  return v;
}

// The key goes to the writer as raw bytes, so it is cleared first: padding and the unused end of
// the name have to be the same each time, or a later update or delete would miss the element.
ks_rule_key RuleTables::RuleKey(const std::string& name, uint32_t gen, const SlotKey& k,
                                uint32_t digest) const {
  ks_rule_key key;
  memset(&key, 0, sizeof key);
  memcpy(key.name, name.data(), std::min(name.size(), sizeof key.name));
  key.gen = gen;
  key.digest = digest;
  memcpy(key.addr, k.addr, sizeof key.addr);
  key.port = k.port;
  key.kind = k.kind;
  return key;
}

// Turns the per-kind counts into bit masks: one or more slots of kind 5 set bit 5, which is 32.
// The counts have to be right before this is called, since a kind with a zero count gets no bit.
ks_name_value RuleTables::NameValue(const Name& n) {
  ks_name_value v{};
  v.gen = n.gen;
  for (int k = 0; k < KS_KINDS; ++k) {
    if (n.kind_keys[k] > 0) v.kinds |= 1u << k;
    if (n.digest_kind_keys[k] > 0) v.digest_kinds |= 1u << k;
  }
  v.range_gen = n.range_gen;
  v.range_chunks = n.range_chunks;
  v.digests = n.digest_rules > 0 ? 1 : 0;
  return v;
}

std::string RuleTables::DigestText(const ks_rule& rule) const {
  if (!rule.has_digest) return std::string();
  return std::string(reinterpret_cast<const char*>(rule.digest), sizeof rule.digest);
}

// Gives 0 both for a rule without a digest and for a digest not yet known. Callers tell the two
// apart by whether the text is empty.
uint32_t RuleTables::DigestId(const std::string& text) const {
  if (text.empty()) return 0;
  auto it = digests_.find(text);
  return it == digests_.end() ? 0 : it->second.id;
}

// Works in memory only: nothing is written and no member changes, so Replace can still refuse the
// result for lack of room. Digests not known yet are returned with the ids they would get.
void RuleTables::Build(const std::vector<ks_rule>& rules, Name* out,
                       std::map<std::string, uint32_t>* new_digests) {
  for (const ks_rule& r : rules) {
    std::string text = DigestText(r);
    uint32_t digest = DigestId(text);
    if (!text.empty() && digest == 0) {
      auto [it, added] = new_digests->emplace(text, 0);
      // The map already holds the new entry, hence the minus one: with next_digest_ at 12, the
      // first new digest gets 12 and the second 13. The counter itself moves only when Replace
      // succeeds.
      if (added) it->second = next_digest_ + static_cast<uint32_t>(new_digests->size()) - 1;
      digest = it->second;
    }
    if (out->rules.count(r.id) > 0) continue;  // one rule per id: the first given
    out->rules[r.id] = r;
    if (!text.empty()) ++out->digest_rules;
    std::vector<SlotKey> keys;
    Parts(r, digest, &keys, &out->ranges);
    // The set is ordered by order and then id, so its first element is the rule that wins within
    // this slot and digest.
    for (const SlotKey& k : keys) out->slots[k][digest].insert({r.order, r.id});
  }
  std::sort(out->ranges.begin(), out->ranges.end(), RangeBefore);
  for (const auto& [k, slot] : out->slots) {
    ++out->kind_keys[k.kind];
    for (const auto& [d, set] : slot) {
      if (d != 0) ++out->digest_kind_keys[k.kind];
    }
  }
  out->range_chunks = static_cast<uint32_t>(ChunksFor(out->ranges));
}

// Rounds up for each bucket separately, since a chunk never mixes buckets. One rule more than fits
// a chunk in bucket 10 and a single wide rule make 2 + 1 = 3 chunks. The input must be sorted by
// RangeBefore.
size_t RuleTables::ChunksFor(const std::vector<ks_range_rule>& ranges) {
  size_t chunks = 0;
  for (size_t i = 0; i < ranges.size();) {
    size_t j = i;
    while (j < ranges.size() && BucketOf(ranges[j]) == BucketOf(ranges[i])) ++j;
    chunks += (j - i + KS_RANGES_PER_CHUNK - 1) / KS_RANGES_PER_CHUNK;
    i = j;
  }
  return chunks;
}

// Writes the sorted ranges as chunks under the given generation, numbered from 0 in each bucket.
// On failure it deletes the chunks it wrote and leaves the key list and chunk count in n as they
// were; on success it replaces both, so a caller that needs the old ones has to copy them first.
int RuleTables::WriteRanges(const std::string& name, Name* n, uint32_t gen) {
  std::vector<ks_range_key> keys;
  ks_range_chunk chunk;
  for (size_t i = 0; i < n->ranges.size();) {
    uint32_t bucket = BucketOf(n->ranges[i]);
    for (uint32_t c = 0; i < n->ranges.size() && BucketOf(n->ranges[i]) == bucket; ++c) {
      memset(&chunk, 0, sizeof chunk);
      // The bounds start inverted, lows at the maximum and highs at 0, so that the first rule sets
      // them. Rules for ports 80 to 90 and for port 443 leave the chunk with 80 to 443.
      chunk.plo = 65535;
      memset(chunk.lo, 255, sizeof chunk.lo);
      while (i < n->ranges.size() && BucketOf(n->ranges[i]) == bucket &&
             chunk.count < KS_RANGES_PER_CHUNK) {
        const ks_range_rule& r = n->ranges[i++];
        chunk.rules[chunk.count++] = r;
        chunk.plo = std::min(chunk.plo, r.plo);
        chunk.phi = std::max(chunk.phi, r.phi);
        for (int o = 0; o < 4; ++o) {
          bool v4 = r.mode == KS_RANGE_V4;
          // An IPv6 rule has no octet bounds here, so it opens them to 0 through 255 and the
          // chunk's bounds cannot exclude it.
          chunk.lo[o] = std::min<uint8_t>(chunk.lo[o], v4 ? r.addr[o] : 0);
          chunk.hi[o] = std::max<uint8_t>(chunk.hi[o], v4 ? r.addr[4 + o] : 255);
        }
      }
      ks_range_key key;
      memset(&key, 0, sizeof key);
      memcpy(key.name, name.data(), std::min(name.size(), sizeof key.name));
      key.gen = gen;
      key.bucket = bucket;
      key.chunk = c;
      if (int err = writer_->Update(RuleMapWriter::kRanges, &key, &chunk); err != 0) {
        for (const ks_range_key& k : keys) {
          writer_->Delete(RuleMapWriter::kRanges, &k);
          --range_chunks_;
        }
        return err;
      }
      ++range_chunks_;
      keys.push_back(key);
    }
  }
  n->range_keys = std::move(keys);
  n->range_chunks = static_cast<uint32_t>(n->range_keys.size());
  return 0;
}

void RuleTables::DropRanges(const std::vector<ks_range_key>& keys, uint64_t now_ns) {
  for (const ks_range_key& key : keys) Later_(RuleMapWriter::kRanges, &key, sizeof key, now_ns);
}

// Copies the key bytes, so the caller's key may go out of scope. The final true marks an element
// included in the counters, which Purge lowers when it deletes it.
void RuleTables::Later_(RuleMapWriter::Map map, const void* key, size_t size, uint64_t now_ns) {
  later_.push_back({now_ns, map, std::string(static_cast<const char*>(key), size), true});
}

// Deletes at once, without the grace period, so it is only for keys that no name's element points
// at yet. Each key must already have been counted.
void RuleTables::Unwrite(const std::vector<ks_rule_key>& keys) {
  for (const ks_rule_key& k : keys) {
    writer_->Delete(RuleMapWriter::kRules, &k);
    --rule_keys_;
  }
}

// Each rule with a digest holds one reference. When the last goes, the record is forgotten at once
// but the element is only queued, so a rule that brings the digest back in the meantime gets a new
// id.
void RuleTables::HoldDigests(const Name& n, int delta, uint64_t now_ns) {
  for (const auto& [id, r] : n.rules) {
    std::string text = DigestText(r);
    if (text.empty()) continue;
    auto it = digests_.find(text);
    if (it == digests_.end()) continue;
    it->second.refs += delta;
    if (it->second.refs <= 0) {
      ks_digest_key key;
      memcpy(key.digest, text.data(), sizeof key.digest);
      Later_(RuleMapWriter::kDigests, &key, sizeof key, now_ns);
      digests_.erase(it);
    }
  }
}

// The programs make a rule's element at its first hit: a new rule has none
// (a count of zero), and a rule written again keeps the one it has.
void RuleTables::MakeHits(uint32_t id) { hit_ids_.insert(id); }

void RuleTables::DropHits(uint32_t id) {
  writer_->Delete(RuleMapWriter::kHits, &id);
  hit_ids_.erase(id);
}

// Builds and writes the complete new generation, then switches the name to it. An error leaves the
// name's previous rules in force and in memory. An empty list removes the name.
int RuleTables::Replace(const std::string& name, const std::vector<ks_rule>& rules,
                        uint64_t now_ns) {
  if (name.empty() || name.size() >= KS_NAME_LEN) return EINVAL;
  // Elements past their grace still count until they are purged, so this comes before the capacity
  // check.
  Purge(now_ns, false);
  auto old = names_.find(name);
  if (rules.empty() && old == names_.end()) {
    // Perhaps an earlier filter's name, whose keys the sweep removes.
    ks_name_key nk{};
    memcpy(nk.name, name.data(), name.size());
    return writer_->Delete(RuleMapWriter::kNames, &nk);
  }
  Name n;
  std::map<std::string, uint32_t> new_digests;
  Build(rules, &n, &new_digests);
  size_t keys = 0;
  for (const auto& [k, slot] : n.slots) keys += SlotElements(slot);
  bool new_name = old == names_.end();
  // The old generation is still counted in rule_keys_ and range_chunks_, so both generations must
  // fit side by side. A name with 100 keys replaced by 100 others needs room for 200 until the
  // purge.
  if ((new_name && names_.size() + 1 > cap_.names) || rule_keys_ + keys > cap_.rule_keys ||
      n.range_chunks > cap_.range_chunks_per_name ||
      range_chunks_ + n.range_chunks > cap_.range_chunks ||
      digests_.size() + new_digests.size() > cap_.digests) {
    return ENOSPC;
  }
  // The new digests, keys and chunks first: nothing points at them yet.
  std::vector<ks_digest_key> made_digests;
  std::vector<ks_rule_key> made_keys;
  // Before the switch, the maps are all there is to put back: digests_ and names_ are not touched
  // until the name's element is written.
  auto undo = [&](int err) {
    Unwrite(made_keys);
    for (const ks_digest_key& d : made_digests) writer_->Delete(RuleMapWriter::kDigests, &d);
    return err;
  };
  for (const auto& [text, id] : new_digests) {
    ks_digest_key key;
    memcpy(key.digest, text.data(), sizeof key.digest);
    if (int err = writer_->Update(RuleMapWriter::kDigests, &key, &id); err != 0) return undo(err);
    made_digests.push_back(key);
  }
  // The number is used up even if a later write fails, so a retry writes under a fresh generation.
  n.gen = next_gen_++;
  n.range_gen = n.gen;
  for (const auto& [k, slot] : n.slots) {
    // Digest ids (non-zero) sort after 0: each slot's key of every rule
    // comes first here, which matters not (nothing points at them yet).
    for (const auto& [d, set] : slot) {
      ks_rule_key key = RuleKey(name, n.gen, k, d);
      ks_rule_slot v = SlotValue(slot, d);
      if (int err = writer_->Update(RuleMapWriter::kRules, &key, &v); err != 0) return undo(err);
      made_keys.push_back(key);
      ++rule_keys_;
    }
    // The key with digest 0 is written for each slot, even when all its rules have a digest. Such
    // a key carries the first of those rules and no plain one.
    if (slot.count(0) == 0) {
      ks_rule_key key = RuleKey(name, n.gen, k, 0);
      ks_rule_slot v = SlotValue(slot, 0);
      if (int err = writer_->Update(RuleMapWriter::kRules, &key, &v); err != 0) return undo(err);
      made_keys.push_back(key);
      ++rule_keys_;
    }
  }
  if (int err = WriteRanges(name, &n, n.range_gen); err != 0) return undo(err);
  ks_name_key nk{};
  memcpy(nk.name, name.data(), name.size());
  ks_name_value nv = NameValue(n);
  // This is the switch: before it the new elements are unreferenced and can be undone, after it
  // the new generation is the current one and only bookkeeping remains.
  int err = rules.empty() ? writer_->Delete(RuleMapWriter::kNames, &nk)
                          : writer_->Update(RuleMapWriter::kNames, &nk, &nv);
  if (err != 0) {
    for (const ks_range_key& rk : n.range_keys) {
      writer_->Delete(RuleMapWriter::kRanges, &rk);
      --range_chunks_;
    }
    return undo(err);
  }
  for (const auto& [text, id] : new_digests) digests_[text] = Digest{id, 0};
  next_digest_ += static_cast<uint32_t>(new_digests.size());
  // The new rules take their references before the old ones give theirs up further down. In the
  // other order, a digest used by both would fall to zero and lose its id and element.
  HoldDigests(n, +1, now_ns);
  // Counters: a rule kept keeps its count; a new one starts at zero.
  for (const auto& [id, r] : n.rules) {
    if (new_name || old->second.rules.count(id) == 0) MakeHits(id);
  }
  if (!new_name) {
    for (const auto& [id, r] : old->second.rules) {
      if (n.rules.count(id) == 0) DropHits(id);
    }
  }
  if (!new_name) {
    // The old generation goes once no program can be reading it.
    Name& o = old->second;
    for (const auto& [k, slot] : o.slots) {
      for (const auto& [d, set] : slot) {
        ks_rule_key key = RuleKey(name, o.gen, k, d);
        Later_(RuleMapWriter::kRules, &key, sizeof key, now_ns);
      }
      if (slot.count(0) == 0) {
        ks_rule_key key = RuleKey(name, o.gen, k, 0);
        Later_(RuleMapWriter::kRules, &key, sizeof key, now_ns);
      }
    }
    DropRanges(o.range_keys, now_ns);
    HoldDigests(o, -1, now_ns);
    names_.erase(old);
  }
  if (!rules.empty()) names_[name] = std::move(n);
  return 0;
}

// A rule with a new id is added within the live generation, where only its own keys need writing.
// A new name, or an id the name already has, goes through Replace, so that the old form of the
// rule gives way to the new one in a single switch.
int RuleTables::Add(const std::string& name, const ks_rule& rule, uint64_t now_ns) {
  auto it = names_.find(name);
  if (it == names_.end() || it->second.rules.count(rule.id) > 0) {
    std::vector<ks_rule> rules = RulesOf(name);
    bool replaced = false;
    for (ks_rule& r : rules) {
      if (r.id == rule.id) {
        r = rule;
        replaced = true;
      }
    }
    if (!replaced) rules.push_back(rule);
    return Replace(name, rules, now_ns);
  }
  Purge(now_ns, false);
  Name& n = it->second;
  std::string text = DigestText(rule);
  uint32_t digest = DigestId(text);
  bool new_digest = !text.empty() && digest == 0;
  // Only borrowed for now: the counter advances once the digest's element has been written.
  if (new_digest) digest = next_digest_;
  std::vector<SlotKey> keys;
  std::vector<ks_range_rule> ranges;
  Parts(rule, digest, &keys, &ranges);
  size_t more_keys = 0;
  for (const SlotKey& k : keys) {
    auto s = n.slots.find(k);
    if (s == n.slots.end()) {
      // A new slot needs a key for the digest and one for digest 0. An existing slot needs one
      // more key only if it lacks this digest; otherwise a value is rewritten and the number of
      // elements stays the same.
      more_keys += digest != 0 ? 2 : 1;
    } else if (digest != 0 && s->second.count(digest) == 0) {
      more_keys += 1;
    }
  }
  std::vector<ks_range_rule> merged;
  // Without a range part merged stays empty, so the chunk count below is 0 and the name's present
  // chunks are left alone.
  if (!ranges.empty()) {
    merged = n.ranges;
    merged.insert(merged.end(), ranges.begin(), ranges.end());
    std::sort(merged.begin(), merged.end(), RangeBefore);
  }
  size_t chunks = ChunksFor(merged);
  if (rule_keys_ + more_keys > cap_.rule_keys || chunks > cap_.range_chunks_per_name ||
      range_chunks_ + chunks > cap_.range_chunks ||
      (new_digest && digests_.size() + 1 > cap_.digests)) {
    return ENOSPC;
  }
  if (new_digest) {
    ks_digest_key dk;
    memcpy(dk.digest, text.data(), sizeof dk.digest);
    if (int err = writer_->Update(RuleMapWriter::kDigests, &dk, &digest); err != 0) return err;
    digests_[text] = Digest{digest, 0};
    ++next_digest_;
  }
  // Each touched key as it was, to put back if a write fails.
  std::vector<std::pair<SlotKey, Slot>> before;
  std::vector<bool> existed;
  // Puts each touched slot back in memory first, then rewrites or deletes its elements to match.
  // The counters need no change, because they are raised only after the last step that can lead
  // here.
  auto restore = [&](int err) {
    for (size_t i = before.size(); i-- > 0;) {
      const SlotKey& k = before[i].first;
      if (existed[i]) n.slots[k] = before[i].second;
      else n.slots.erase(k);
      std::vector<uint32_t> ds = {0u};
      if (digest != 0) ds.push_back(digest);
      for (uint32_t d : ds) {
        ks_rule_key key = RuleKey(name, n.gen, k, d);
        auto s = n.slots.find(k);
        if (s != n.slots.end() && (d == 0 || s->second.count(d) > 0)) {
          ks_rule_slot v = SlotValue(s->second, d);
          writer_->Update(RuleMapWriter::kRules, &key, &v);
        } else {
          writer_->Delete(RuleMapWriter::kRules, &key);
        }
      }
    }
    if (new_digest) {
      ks_digest_key dk;
      memcpy(dk.digest, text.data(), sizeof dk.digest);
      writer_->Delete(RuleMapWriter::kDigests, &dk);
      digests_.erase(text);
      --next_digest_;
    }
    return err;
  };
  for (const SlotKey& k : keys) {
    auto s = n.slots.find(k);
    existed.push_back(s != n.slots.end());
    // Recorded before the first write for this key, so a failure halfway through the key is undone
    // as well. The copy also tells the counting below whether the digest was new to the slot.
    before.push_back({k, s != n.slots.end() ? s->second : Slot()});
    Slot& slot = n.slots[k];
    slot[digest].insert({rule.order, rule.id});
    // The digest's key before the key of every rule, so that a program
    // that finds the rule with the check off also finds it with it on.
    if (digest != 0) {
      ks_rule_key key = RuleKey(name, n.gen, k, digest);
      ks_rule_slot v = SlotValue(slot, digest);
      if (int err = writer_->Update(RuleMapWriter::kRules, &key, &v); err != 0) return restore(err);
    }
    ks_rule_key key = RuleKey(name, n.gen, k, 0);
    ks_rule_slot v = SlotValue(slot, 0);
    if (int err = writer_->Update(RuleMapWriter::kRules, &key, &v); err != 0) return restore(err);
  }
  uint32_t old_range_gen = n.range_gen, old_chunks = n.range_chunks;
  std::vector<ks_range_key> old_keys = n.range_keys;
  if (!ranges.empty()) {
    std::vector<ks_range_rule> old_ranges = std::move(n.ranges);
    n.ranges = std::move(merged);
    // One more range can shift rules across chunks, so all of the name's chunks are written again
    // under a new generation. The rule keys stay under n.gen, and from here the two generations of
    // a name can differ.
    uint32_t gen = next_gen_++;
    if (int err = WriteRanges(name, &n, gen); err != 0) {
      n.ranges = std::move(old_ranges);
      return restore(err);
    }
    n.range_gen = gen;
  }
  n.rules[rule.id] = rule;
  MakeHits(rule.id);
  if (!text.empty()) {
    ++n.digest_rules;
    ++digests_[text].refs;
  }
  // Mirrors the more_keys estimate: a new slot counts its digest 0 key, and a digest new to the
  // slot counts its own key besides.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!existed[i]) {
      ++n.kind_keys[keys[i].kind];
      ++rule_keys_;
    }
    if (digest != 0 && before[i].second.count(digest) == 0) {
      ++n.digest_kind_keys[keys[i].kind];
      ++rule_keys_;
    }
  }
  ks_name_key nk{};
  memcpy(nk.name, name.data(), name.size());
  ks_name_value nv = NameValue(n);
  // Should this fail, the name's element keeps pointing at the chunks it
  // had, which stay; the keys are in place already.
  if (writer_->Update(RuleMapWriter::kNames, &nk, &nv) != 0) {
    if (!ranges.empty()) {
      DropRanges(n.range_keys, now_ns);
      n.range_gen = old_range_gen;
      n.range_chunks = old_chunks;
      n.range_keys = std::move(old_keys);
    }
    return 0;
  }
  if (!ranges.empty()) DropRanges(old_keys, now_ns);
  return 0;
}

// Takes one rule out of the live generation. ENOENT means that the name or the id is unknown. The
// last rule goes through Replace with an empty list, which removes the name and queues its
// elements.
int RuleTables::Remove(const std::string& name, uint32_t id, uint64_t now_ns) {
  auto it = names_.find(name);
  if (it == names_.end() || it->second.rules.count(id) == 0) return ENOENT;
  Name& n = it->second;
  if (n.rules.size() == 1) return Replace(name, {}, now_ns);
  Purge(now_ns, false);
  ks_rule rule = n.rules[id];
  std::string text = DigestText(rule);
  uint32_t digest = DigestId(text);
  std::vector<SlotKey> keys;
  std::vector<ks_range_rule> ranges;
  Parts(rule, digest, &keys, &ranges);
  // The range part goes first because it can fail and be undone in full, while no slot key has
  // been touched. Filtering keeps the sorted order, so the kept ranges need no new sort.
  if (!ranges.empty()) {
    std::vector<ks_range_rule> kept;
    for (const ks_range_rule& r : n.ranges) {
      if (r.id != id) kept.push_back(r);
    }
    uint32_t old_gen = n.range_gen, old_chunks = n.range_chunks;
    std::vector<ks_range_key> old_keys = n.range_keys;
    std::vector<ks_range_rule> old_ranges = std::move(n.ranges);
    n.ranges = std::move(kept);
    uint32_t gen = next_gen_++;
    if (int err = WriteRanges(name, &n, gen); err != 0) {
      n.ranges = std::move(old_ranges);
      return err;
    }
    n.range_gen = gen;
    ks_name_key nk{};
    memcpy(nk.name, name.data(), name.size());
    ks_name_value nv = NameValue(n);
    if (int err = writer_->Update(RuleMapWriter::kNames, &nk, &nv); err != 0) {
      // The name's element never pointed at these chunks, so they go at once rather than after the
      // grace period.
      for (const ks_range_key& rk : n.range_keys) {
        writer_->Delete(RuleMapWriter::kRanges, &rk);
        --range_chunks_;
      }
      n.ranges = std::move(old_ranges);
      n.range_chunks = old_chunks;
      n.range_gen = old_gen;
      n.range_keys = std::move(old_keys);
      return err;
    }
    DropRanges(old_keys, now_ns);
  }
  // The keys: a removal is seen at once (a key deleted or its value
  // rewritten); the name's bits follow.
  for (const SlotKey& k : keys) {
    auto s = n.slots.find(k);
    if (s == n.slots.end()) continue;
    Slot& slot = s->second;
    auto d = slot.find(digest);
    if (d == slot.end()) continue;
    // The pair has to be the one inserted when the rule was added, which is why order and id come
    // from the stored rule.
    d->second.erase({rule.order, rule.id});
    if (d->second.empty()) {
      slot.erase(d);
      if (digest != 0) {
        ks_rule_key key = RuleKey(name, n.gen, k, digest);
        writer_->Delete(RuleMapWriter::kRules, &key);
        --rule_keys_;
        --n.digest_kind_keys[k.kind];
      }
    } else if (digest != 0) {
      ks_rule_key key = RuleKey(name, n.gen, k, digest);
      ks_rule_slot v = SlotValue(slot, digest);
      writer_->Update(RuleMapWriter::kRules, &key, &v);
    }
    ks_rule_key key = RuleKey(name, n.gen, k, 0);
    // The digest 0 element summarises the whole slot, so it goes only with the slot's last rule.
    // Otherwise it is rewritten, as the removed rule may have been its first or its plain one.
    if (slot.empty()) {
      writer_->Delete(RuleMapWriter::kRules, &key);
      --rule_keys_;
      --n.kind_keys[k.kind];
      n.slots.erase(s);
    } else {
      ks_rule_slot v = SlotValue(slot, 0);
      writer_->Update(RuleMapWriter::kRules, &key, &v);
    }
  }
  n.rules.erase(id);
  DropHits(id);
  if (!text.empty()) {
    --n.digest_rules;
    auto dg = digests_.find(text);
    if (dg != digests_.end() && --dg->second.refs <= 0) {
      ks_digest_key dk;
      memcpy(dk.digest, text.data(), sizeof dk.digest);
      Later_(RuleMapWriter::kDigests, &dk, sizeof dk, now_ns);
      digests_.erase(dg);
    }
  }
  ks_name_key nk{};
  memcpy(nk.name, name.data(), name.size());
  ks_name_value nv = NameValue(n);
  return writer_->Update(RuleMapWriter::kNames, &nk, &nv);
}

// Compares the generation only: a key left from an earlier generation of a live name is not owned.
// The bounded length copes with a name that has no terminating zero.
bool RuleTables::OwnsRuleKey(const ks_rule_key& key) const {
  auto it = names_.find(std::string(key.name, strnlen(key.name, KS_NAME_LEN)));
  return it != names_.end() && it->second.gen == key.gen;
}

// Checks against range_gen, which can differ from the generation of the rule keys, and then
// requires the bucket and chunk number to be among those written.
bool RuleTables::OwnsRangeKey(const ks_range_key& key) const {
  auto it = names_.find(std::string(key.name, strnlen(key.name, KS_NAME_LEN)));
  if (it == names_.end() || it->second.range_gen != key.gen) return false;
  for (const ks_range_key& k : it->second.range_keys) {
    if (k.bucket == key.bucket && k.chunk == key.chunk) return true;
  }
  return false;
}

// The id must match too: an element with the same bytes but an earlier id is not the one the
// current rules refer to.
bool RuleTables::OwnsDigest(const ks_digest_key& key, uint32_t id) const {
  auto it = digests_.find(std::string(reinterpret_cast<const char*>(key.digest), KS_DIGEST_LEN));
  return it != digests_.end() && it->second.id == id;
}

// Queues an element that the counters do not include, so its deletion must not lower them. The
// size has to fit the map's key type, as that many bytes are copied from the pointer.
void RuleTables::DeleteLater(RuleMapWriter::Map map, const void* key, uint64_t now_ns) {
  size_t size = map == RuleMapWriter::kRules     ? sizeof(ks_rule_key)
                : map == RuleMapWriter::kRanges  ? sizeof(ks_range_key)
                : map == RuleMapWriter::kDigests ? sizeof(ks_digest_key)
                                                 : sizeof(ks_name_key);
  later_.push_back({now_ns, map, std::string(static_cast<const char*>(key), size), false});
}

// Deletes what has waited out the grace period, or everything if all is set. An element queued at
// 5000000 stays at 5400000 and goes at 6000000. The difference is unsigned, so now_ns must come
// from the same clock as the queued times and not run behind them.
void RuleTables::Purge(uint64_t now_ns, bool all) {
  if (later_.empty()) return;
  std::vector<Later> keep;
  for (const Later& l : later_) {
    if (!all && now_ns - l.since_ns < kGraceNs) {
      keep.push_back(l);
      continue;
    }
    // A digest is keyed by its bytes alone: one that a rule took again
    // within the grace has been written anew with its new id, and that
    // element is the live one now.
    if (l.map == RuleMapWriter::kDigests && digests_.count(l.key) > 0) continue;
    writer_->Delete(l.map, l.key.data());
    if (!l.counted) continue;
    // This is where the room taken by replaced elements is given back; the capacity checks see
    // them until then. Digests are not counted here, since their limit is checked against digests_
    // itself.
    if (l.map == RuleMapWriter::kRules) {
      --rule_keys_;
    } else if (l.map == RuleMapWriter::kRanges) {
      --range_chunks_;
    }
  }
  later_.swap(keep);
}

// Returns copies, so Add can edit the list and hand it to Replace while the stored rules stay as
// they are. An unknown name gives an empty list.
std::vector<ks_rule> RuleTables::RulesOf(const std::string& name) const {
  std::vector<ks_rule> out;
  auto it = names_.find(name);
  if (it == names_.end()) return out;
  for (const auto& [id, r] : it->second.rules) out.push_back(r);
  return out;
}

std::vector<std::string> RuleTables::Names() const {
  std::vector<std::string> out;
  for (const auto& [name, n] : names_) out.push_back(name);
  return out;
}

}  // namespace kestrune
