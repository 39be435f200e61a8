#include "platform/bpf/rule_tables.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kestrune {
namespace {

// The four maps in memory, with a write that fails on request.
class MemoryMaps : public RuleMapWriter {
 public:
  int Update(Map map, const void* key, const void* value) override {
    if (fail_after_ >= 0 && writes_++ >= fail_after_) return ENOMEM;
    maps_[map][std::string(static_cast<const char*>(key), KeySize(map))] =
        std::string(static_cast<const char*>(value), ValueSize(map));
    return 0;
  }
  int Delete(Map map, const void* key) override {
    maps_[map].erase(std::string(static_cast<const char*>(key), KeySize(map)));
    return 0;
  }
  // Every Update from the n-th on fails (n < 0: none does).
  void FailFrom(int n) {
    fail_after_ = n;
    writes_ = 0;
  }
  size_t size(Map map) { return maps_[map].size(); }

  // What the programs can read, independent of generations and digest ids:
  // one line per element reachable from the names map, and the count of
  // elements nothing reaches (which must be 0).
  std::string Reachable(size_t* unreachable) {
    std::map<uint32_t, std::string> digest_text;
    for (const auto& [k, v] : maps_[kDigests]) {
      uint32_t id;
      memcpy(&id, v.data(), 4);
      digest_text[id] = std::string(k.c_str());
    }
    std::string out;
    size_t reached = 0;
    std::map<std::string, ks_name_value> names;
    for (const auto& [k, v] : maps_[kNames]) {
      ks_name_value nv;
      memcpy(&nv, v.data(), sizeof nv);
      names[std::string(k.c_str())] = nv;
      out += "name " + std::string(k.c_str()) + " kinds " + std::to_string(nv.kinds) + "/" +
             std::to_string(nv.digest_kinds) + " digests " + std::to_string(nv.digests) + "\n";
    }
    std::vector<std::string> lines;
    for (const auto& [k, v] : maps_[kRules]) {
      ks_rule_key key;
      memcpy(&key, k.data(), sizeof key);
      ks_rule_slot s;
      memcpy(&s, v.data(), sizeof s);
      std::string name(key.name, strnlen(key.name, KS_NAME_LEN));
      auto n = names.find(name);
      if (n == names.end() || n->second.gen != key.gen) continue;
      ++reached;
      std::string addr;
      for (uint8_t b : key.addr) addr += std::to_string(b) + ".";
      lines.push_back("key " + name + " " + digest_text[key.digest] + " " +
                      std::to_string(key.kind) + " " + addr + " " + std::to_string(key.port) +
                      " -> " + std::to_string(s.first) + "," + std::to_string(s.first_id) + "," +
                      std::to_string(s.plain) + "," + std::to_string(s.plain_id));
    }
    // Keys in any order (digest ids differ); chunks in theirs.
    std::sort(lines.begin(), lines.end());
    for (const auto& [name, nv] : names) {
      // The name's chunks by bucket, each bucket's numbered from 0.
      std::map<std::pair<uint32_t, uint32_t>, ks_range_chunk> chunks;
      for (const auto& [k, v] : maps_[kRanges]) {
        ks_range_key key;
        memcpy(&key, k.data(), sizeof key);
        if (std::string(key.name, strnlen(key.name, KS_NAME_LEN)) != name || key.gen != nv.range_gen) {
          continue;
        }
        memcpy(&chunks[{key.bucket, key.chunk}], v.data(), sizeof(ks_range_chunk));
      }
      if (chunks.size() != nv.range_chunks) lines.push_back("chunk count " + name);
      uint32_t expect = 0, bucket = UINT32_MAX;
      for (const auto& [bc, ch] : chunks) {
        if (bc.first != bucket) expect = 0;
        bucket = bc.first;
        if (bc.second != expect++) lines.push_back("chunks not from 0 in a bucket " + name);
        ++reached;
        for (uint32_t i = 0; i < ch.count; ++i) {
          const ks_range_rule& r = ch.rules[i];
          std::string addr;
          for (uint8_t b : r.addr) addr += std::to_string(b) + ".";
          lines.push_back("range " + name + " " + std::to_string(bc.first) + " " +
                          std::to_string(r.mode) + " " + addr + " " + std::to_string(r.plo) + "-" +
                          std::to_string(r.phi) + " " + digest_text[r.digest] + " " +
                          std::to_string(r.order) + "," + std::to_string(r.id));
        }
      }
    }
    for (const std::string& l : lines) out += l + "\n";
    *unreachable = maps_[kRules].size() + maps_[kRanges].size() - reached;
    return out;
  }

 private:
  static size_t KeySize(Map m) {
    return m == kHits ? sizeof(uint32_t)
           : m == kNames ? sizeof(ks_name_key)
           : m == kRules ? sizeof(ks_rule_key)
           : m == kRanges ? sizeof(ks_range_key)
                          : sizeof(ks_digest_key);
  }
  static size_t ValueSize(Map m) {
    return m == kHits ? sizeof(ks_hits)
           : m == kNames ? sizeof(ks_name_value)
           : m == kRules ? sizeof(ks_rule_slot)
           : m == kRanges ? sizeof(ks_range_chunk)
                          : sizeof(uint32_t);
  }
  std::map<std::string, std::string> maps_[5];
  int fail_after_ = -1;
  int writes_ = 0;
};

ks_rule V4(uint32_t id, std::vector<int> lo, std::vector<int> hi, int plo = -1, int phi = -1,
           const char* digest = nullptr) {
  ks_rule r{};
  r.id = id;
  r.order = id;
  r.v4 = KS_RANGE;
  for (int i = 0; i < 4; ++i) {
    r.lo[i] = static_cast<uint8_t>(lo[i]);
    r.hi[i] = static_cast<uint8_t>(hi[i]);
  }
  r.v6 = KS_NEVER;
  if (plo < 0) {
    r.port = KS_ANY;
  } else {
    r.port = KS_RANGE;
    r.plo = static_cast<uint16_t>(plo);
    r.phi = static_cast<uint16_t>(phi);
  }
  if (digest != nullptr) {
    r.has_digest = 1;
    memcpy(r.digest, digest, strlen(digest));
  }
  return r;
}

ks_rule Any(uint32_t id, int port = -1, const char* digest = nullptr) {
  ks_rule r = V4(id, {0, 0, 0, 0}, {255, 255, 255, 255}, port, port, digest);
  r.v4 = KS_ANY;
  r.v6 = KS_ANY;
  return r;
}

ks_rule V6(uint32_t id, uint8_t last, int plo = -1, int phi = -1) {
  ks_rule r = V4(id, {0, 0, 0, 0}, {0, 0, 0, 0}, plo, phi);
  r.v4 = KS_NEVER;
  r.v6 = KS_RANGE;
  r.addr6[0] = 0xfd;
  r.addr6[15] = last;
  return r;
}

// A pool of rules of every kind: exact addresses, whole-octet prefixes,
// octet ranges inside an octet, exact ports, port ranges, IPv6, any, with
// and without digests, and rules that share a key.
std::vector<ks_rule> Pool() {
  std::vector<ks_rule> p;
  uint32_t id = 1;
  p.push_back(V4(id++, {10, 0, 0, 1}, {10, 0, 0, 1}));
  p.push_back(V4(id++, {10, 0, 0, 1}, {10, 0, 0, 1}, 443, 443));
  p.push_back(V4(id++, {10, 0, 0, 1}, {10, 0, 0, 1}, 443, 443, "d1"));
  p.push_back(V4(id++, {10, 0, 0, 1}, {10, 0, 0, 1}, 443, 443, "d2"));
  p.push_back(V4(id++, {10, 0, 0, 0}, {10, 255, 255, 255}));
  p.push_back(V4(id++, {10, 1, 0, 0}, {10, 1, 255, 255}, 80, 80, "d1"));
  p.push_back(V4(id++, {10, 0, 0, 0}, {10, 5, 255, 255}));         // inside an octet
  p.push_back(V4(id++, {10, 0, 0, 1}, {10, 0, 0, 1}, 1000, 2000));  // port range
  p.push_back(V4(id++, {0, 0, 0, 0}, {255, 255, 255, 255}, 0, 65535, "d2"));
  p.push_back(V4(id++, {1, 0, 3, 0}, {1, 255, 3, 255}, 53, 53));  // not a prefix
  p.push_back(Any(id++));
  p.push_back(Any(id++, 22, "d1"));
  p.push_back(V6(id++, 1));
  p.push_back(V6(id++, 1, 8000, 8100));
  p.push_back(V6(id++, 2, 443, 443));
  return p;
}

std::string Snapshot(MemoryMaps* m) {
  size_t unreachable = 0;
  std::string s = m->Reachable(&unreachable);
  return s + "unreachable " + std::to_string(unreachable) + "\n";
}

// Rules added and removed one at a time leave the maps as a replacement of
// the name's rules with the same set would: the same keys, values, chunks
// and bits, nothing left behind.
TEST(RuleTablesTest, OneRuleAtATimeEqualsAReplacement) {
  std::vector<ks_rule> pool = Pool();
  std::mt19937 rng(7);
  MemoryMaps maps;
  RuleTables tables(&maps);
  std::map<uint32_t, ks_rule> now;
  uint64_t t = 1;
  for (int step = 0; step < 400; ++step) {
    const ks_rule& r = pool[rng() % pool.size()];
    const std::string name = (rng() % 3 == 0) ? "curl" : "firefox";
    std::map<uint32_t, ks_rule>& held = now;
    uint32_t key = r.id + (name == "curl" ? 1000 : 0);
    ks_rule copy = r;
    copy.id = key;
    copy.order = r.order + static_cast<uint32_t>(step) * 100;  // later adds come after
    if (held.count(key) > 0) {
      ASSERT_EQ(tables.Remove(name, key, t), 0);
      held.erase(key);
    } else {
      ASSERT_EQ(tables.Add(name, copy, t), 0);
      held[key] = copy;
    }
    t += 2000000;  // past the grace of what was set aside
    tables.Purge(t, false);

    MemoryMaps fresh;
    RuleTables ref(&fresh);
    std::vector<ks_rule> curl, firefox;
    for (const auto& [id, rule] : held) (id > 1000 ? curl : firefox).push_back(rule);
    ASSERT_EQ(ref.Replace("curl", curl, 0), 0);
    ASSERT_EQ(ref.Replace("firefox", firefox, 0), 0);
    ASSERT_EQ(Snapshot(&maps), Snapshot(&fresh)) << "after step " << step;
    ASSERT_EQ(maps.size(RuleMapWriter::kDigests), fresh.size(RuleMapWriter::kDigests));
    // No hit counter is written for a rule: the programs make it at the
    // rule's first hit.
    ASSERT_EQ(maps.size(RuleMapWriter::kHits), 0u);
    for (const auto& [id, rule] : held) ASSERT_TRUE(tables.OwnsHits(id)) << id;
  }
}

// A digest that no rule holds any more is deleted from the map a moment
// later (a connect under way may still read it); one that a rule takes
// again meanwhile is the live entry by then, and stays. Rules added and
// removed faster than that grace, as a large load or a reload does them.
TEST(RuleTablesTest, ADigestTakenAgainWithinTheGraceStays) {
  MemoryMaps maps;
  RuleTables tables(&maps);
  const ks_rule rule = Any(1, 22, "d1");
  uint64_t t = 1;
  ASSERT_EQ(tables.Add("curl", rule, t), 0);
  ASSERT_EQ(tables.Remove("curl", 1, t), 0);
  ASSERT_EQ(tables.Add("curl", rule, t + 100), 0);
  tables.Purge(t + 2000000, false);  // past the grace of what was set aside
  MemoryMaps fresh;
  RuleTables ref(&fresh);
  ASSERT_EQ(ref.Replace("curl", {rule}, 0), 0);
  EXPECT_EQ(Snapshot(&maps), Snapshot(&fresh));
  EXPECT_EQ(maps.size(RuleMapWriter::kDigests), 1u);
}

// At a map's capacity a change is refused whole: the maps as they were.
TEST(RuleTablesTest, CapacityRefusesTheWholeChange) {
  RuleCapacity cap;
  cap.rule_keys = 12;
  cap.range_chunks_per_name = 1;
  cap.digests = 1;
  MemoryMaps maps;
  RuleTables tables(&maps, cap);
  std::vector<ks_rule> five;
  for (uint32_t i = 1; i <= 5; ++i) five.push_back(V4(i, {10, 0, 0, int(i)}, {10, 0, 0, int(i)}));
  ASSERT_EQ(tables.Replace("app", five, 0), 0);
  std::string before = Snapshot(&maps);

  struct Case {
    const char* what;
    std::function<int()> change;
  };
  std::vector<ks_rule> many;
  for (uint32_t i = 1; i <= 8; ++i) many.push_back(V4(i, {10, 1, 0, int(i)}, {10, 1, 0, int(i)}));
  std::vector<ks_rule> ranges;
  for (uint32_t i = 1; i <= KS_RANGES_PER_CHUNK + 1; ++i) ranges.push_back(V4(i, {1, 0, 0, 0}, {1, 2, 0, 0}));
  Case cases[] = {
      // The new generation is written beside the old one: 5 + 8 > 12.
      {"replacement beside the old keys", [&] { return tables.Replace("app", many, 1); }},
      {"another name's keys", [&] { return tables.Replace("other", many, 1); }},
      {"more scanned rules than a name's chunks hold",
       [&] { return tables.Replace("app", ranges, 1); }},
      {"a second digest",
       [&] {
         tables.Add("app", Any(20, 22, "d1"), 1);
         return tables.Add("app", Any(21, 22, "d2"), 1);
       }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.change(), ENOSPC) << c.what;
    tables.Remove("app", 20, 1);
    tables.Purge(UINT64_MAX / 2, true);
    EXPECT_EQ(Snapshot(&maps), before) << c.what;
  }
  // One that fits still goes in.
  EXPECT_EQ(tables.Add("app", V4(6, {10, 0, 0, 6}, {10, 0, 0, 6}), 2), 0);
}

// A write that fails in the middle of a change takes back what the change
// wrote: the programs go on reading the rules as they were.
TEST(RuleTablesTest, AFailedWriteLeavesTheRulesAsTheyWere) {
  std::vector<ks_rule> pool = Pool();
  std::vector<ks_rule> half(pool.begin(), pool.begin() + 7);
  for (int change = 0; change < 3; ++change) {
    for (int fail = 0;; ++fail) {
      MemoryMaps maps;
      RuleTables tables(&maps);
      ASSERT_EQ(tables.Replace("app", half, 0), 0);
      std::string before = Snapshot(&maps);
      maps.FailFrom(fail);
      int err = change == 0   ? tables.Replace("app", pool, 1)
                : change == 1 ? tables.Add("app", pool[12], 1)
                              : tables.Add("app", pool[7], 1);  // a scanned one
      maps.FailFrom(-1);
      if (err == 0) break;
      ASSERT_EQ(err, ENOMEM);
      tables.Purge(UINT64_MAX / 2, true);
      ASSERT_EQ(Snapshot(&maps), before) << "change " << change << ", write " << fail << " failed";
      // And the tables still know the old rules: a later change works.
      ASSERT_EQ(tables.Replace("app", pool, 2), 0);
    }
  }
}

}  // namespace
}  // namespace kestrune
