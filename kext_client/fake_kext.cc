#include "kext_client/fake_kext.h"

#include <algorithm>
#include <cstring>

#include "kext_client/rule_text.h"
#include "kext_client/utf8.h"

namespace kestrune {

FakeKext::FakeKext() {
  control_.set_set_handler([this](int option, const std::string& p) { return OnSet(option, p); });
  control_.set_get_handler([this](int option, int* err) { return OnGet(option, err); });
}

int FakeKext::OnSet(int option, const std::string& payload) {
  std::lock_guard<std::mutex> lock(mu_);
  auto flag = [&](int32_t* field) {
    if (payload.size() != sizeof(KextWord)) return EINVAL;
    KextWord v;
    memcpy(&v, payload.data(), sizeof(v));
    *field = static_cast<int32_t>(v);
    return 0;
  };
  switch (option) {
    case KESTRUNER_ENABLED: return flag(&stats_.kextEnabled);
    case KESTRUNER_LOG: return flag(&stats_.logLevel);
    case KESTRUNER_BLOCKALLOUT: return flag(&stats_.blockAllOut);
    case KESTRUNER_WHITELIST: return flag(&stats_.whiteList);
    case KESTRUNER_BLOCKINCON: return flag(&stats_.blockIncon);
    case KESTRUNER_CHECKHASH: return flag(&stats_.checkHash);
    case KESTRUNER_ADDAPP:
    case KESTRUNER_DELAPP: {
      if (payload.size() != sizeof(kestrune_app)) return EINVAL;
      kestrune_app app;
      memcpy(&app, payload.data(), sizeof(app));
      std::string text = AppRecordToRuleText(app);
      auto it = std::find(apps_.begin(), apps_.end(), text);
      if (option == KESTRUNER_ADDAPP) {
        added_.push_back(app);
        if (it == apps_.end()) apps_.push_back(text);
        return 0;
      }
      if (it == apps_.end()) return ENOENT;
      apps_.erase(it);
      return 0;
    }
    case KESTRUNER_DELALLPROC:
      if (!payload.empty()) return EINVAL;
      procs_.clear();
      return 0;
    case KESTRUNER_DELPROC: {
      if (payload.size() != sizeof(KextWord)) return EINVAL;
      KextWord pid;
      memcpy(&pid, payload.data(), sizeof(pid));
      procs_.erase(static_cast<int32_t>(pid));
      return 0;
    }
    case KESTRUNER_ADDPROC: {
      if (payload.size() != sizeof(kestrune_proc)) return EINVAL;
      kestrune_proc proc;
      memcpy(&proc, payload.data(), sizeof(proc));
      procs_[proc.pid] = proc;
      return 0;
    }
    default:
      return ENOPROTOOPT;
  }
}

std::string FakeKext::OnGet(int option, int* err) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (option) {
    case KESTRUNER_STATS: {
      kestrune_stats s = stats_;
      s.appsCount = static_cast<int32_t>(apps_.size());
      return std::string(reinterpret_cast<const char*>(&s), sizeof(s));
    }
    case KESTRUNER_GETAPP:
    case KESTRUNER_GETAPP_RANGE: {
      std::string text;
      for (const auto& a : apps_) text += a + "\n";
      return text;
    }
    case KESTRUNER_GETPROCLIST: {
      std::string text;
      for (const auto& [pid, p] : procs_) {
        text += std::to_string(pid) + " " + std::string(FieldText(p.command, sizeof(p.command))) +
                " " + std::string(FieldText(p.path, sizeof(p.path))) + " " +
                std::string(FieldText(p.hash, sizeof(p.hash))) + "\n";
      }
      return text;
    }
    default:
      *err = ENOPROTOOPT;
      return "";
  }
}

kestrune_stats FakeKext::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  kestrune_stats s = stats_;
  s.appsCount = static_cast<int32_t>(apps_.size());
  return s;
}

std::vector<std::string> FakeKext::apps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return apps_;
}

std::map<int32_t, kestrune_proc> FakeKext::procs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return procs_;
}

std::vector<kestrune_app> FakeKext::added_records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return added_;
}

void FakeKext::set_apps(std::vector<std::string> rules) {
  std::lock_guard<std::mutex> lock(mu_);
  apps_ = std::move(rules);
}

void FakeKext::set_stats(const kestrune_stats& stats) {
  std::lock_guard<std::mutex> lock(mu_);
  stats_ = stats;
}

}  // namespace kestrune
