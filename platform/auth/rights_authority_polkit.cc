// The asynchronous authority on Linux. Every question goes to one thread that
// runs a GLib main context of its own; there polkit's asynchronous
// CheckAuthorization is started, so any number of questions wait at once
// (one of them perhaps for a person at an agent) and no caller's thread ever
// blocks. Where polkit does not answer (no system bus, no polkitd, or polkit
// fails on the question itself) the local authority answers: the right for
// uid 0 only, never more than polkit's own rule for root would give.

#include <polkit/polkit.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/auth/rights_authority.h"

namespace kestrune {
namespace {

// When polkit is not there, asking again costs a failed connection per
// question; the absence is remembered for a second.
constexpr gint64 kAbsenceMemoryUs = 1000 * 1000;

class PolkitRightsAuthority : public RightsAuthority {
 public:
  PolkitRightsAuthority()
      : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    // The object lives as long as the process; the thread is never joined.
    thread_.detach();
  }

  Ticket AuthorizationCopyRightsAsync(const AuthorizationSubject& subject, const std::string& right,
                                      AuthorizationFlags flags, Callback callback) override {
    Ticket ticket = next_ticket_.fetch_add(1);
    auto* q =
        new Question{this, ticket, subject, right, flags, std::move(callback), g_cancellable_new()};
    {
      std::lock_guard<std::mutex> lock(mu_);
      questions_[ticket] = q;
    }
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &PolkitRightsAuthority::Start, q,
                               nullptr);
    return ticket;
  }

  void CancelAsync(Ticket ticket) override {
    // Cancelled on the authority's thread, where polkit's cancellation
    // handler (which calls polkitd) expects to run.
    auto* c = new CancelJob{this, ticket};
    g_main_context_invoke_full(context_, G_PRIORITY_HIGH, &PolkitRightsAuthority::Cancel, c,
                               nullptr);
  }

 private:
  struct Question {
    PolkitRightsAuthority* self;
    Ticket ticket;
    AuthorizationSubject subject;
    std::string right;
    AuthorizationFlags flags;
    Callback callback;
    GCancellable* cancellable;
  };
  struct CancelJob {
    PolkitRightsAuthority* self;
    Ticket ticket;
  };

  static gboolean Cancel(gpointer data) {
    auto* job = static_cast<CancelJob*>(data);
    GCancellable* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(job->self->mu_);
      auto it = job->self->questions_.find(job->ticket);
      if (it != job->self->questions_.end())
        c = G_CANCELLABLE(g_object_ref(it->second->cancellable));
    }
    if (c != nullptr) {
      g_cancellable_cancel(c);
      g_object_unref(c);
    }
    delete job;
    return G_SOURCE_REMOVE;
  }

  // The polkit authority when polkit answers, else null (authority thread).
  PolkitAuthority* Authority() {
    if (authority_ == nullptr) {
      if (absent_since_us_ >= 0 && g_get_monotonic_time() - absent_since_us_ < kAbsenceMemoryUs)
        return nullptr;
      GError* error = nullptr;
      authority_ = polkit_authority_get_sync(nullptr, &error);
      g_clear_error(&error);
      if (authority_ == nullptr) {
        absent_since_us_ = g_get_monotonic_time();
        return nullptr;
      }
    }
    // polkitd need not be running yet: the bus starts it for the call where
    // it is activatable; where it is not, the call fails at once and the
    // local authority answers.
    return authority_;
  }

  static OSStatus LocalAnswer(const AuthorizationSubject& subject) {
    return subject.uid == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
  }

  static gboolean Start(gpointer data) {
    auto* q = static_cast<Question*>(data);
    if (g_cancellable_is_cancelled(q->cancellable)) {
      q->self->Finish(q, errAuthorizationCanceled);
      return G_SOURCE_REMOVE;
    }
    PolkitAuthority* authority = q->self->Authority();
    if (authority == nullptr) {
      q->self->Finish(q, LocalAnswer(q->subject));
      return G_SOURCE_REMOVE;
    }
    PolkitSubject* process = polkit_unix_process_new_for_owner(
        q->subject.pid, q->subject.start_time, static_cast<gint>(q->subject.uid));
    PolkitCheckAuthorizationFlags flags =
        (q->flags & kAuthorizationFlagInteractionAllowed) != 0
            ? POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION
            : POLKIT_CHECK_AUTHORIZATION_FLAGS_NONE;
    polkit_authority_check_authorization(authority, process, q->right.c_str(), nullptr, flags,
                                         q->cancellable, &PolkitRightsAuthority::Checked, q);
    g_object_unref(process);
    return G_SOURCE_REMOVE;
  }

  static void Checked(GObject* source, GAsyncResult* res, gpointer data) {
    auto* q = static_cast<Question*>(data);
    GError* error = nullptr;
    PolkitAuthorizationResult* result =
        polkit_authority_check_authorization_finish(POLKIT_AUTHORITY(source), res, &error);
    OSStatus status;
    if (result == nullptr) {
      bool cancelled = g_cancellable_is_cancelled(q->cancellable) ||
                       (error != nullptr &&
                        ((error->domain == POLKIT_ERROR && error->code == POLKIT_ERROR_CANCELLED) ||
                         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)));
      // Any other failure means polkit gave no answer: the local authority's.
      status = cancelled ? errAuthorizationCanceled : LocalAnswer(q->subject);
      g_clear_error(&error);
    } else if (polkit_authorization_result_get_is_authorized(result)) {
      status = errAuthorizationSuccess;
    } else if (polkit_authorization_result_get_dismissed(result)) {
      status = errAuthorizationCanceled;
    } else {
      // Refused, or a challenge that no agent took up.
      status = errAuthorizationDenied;
    }
    if (result != nullptr) g_object_unref(result);
    q->self->Finish(q, status);
  }

  void Finish(Question* q, OSStatus status) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      questions_.erase(q->ticket);
    }
    q->callback(status);
    g_object_unref(q->cancellable);
    delete q;
  }

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::atomic<Ticket> next_ticket_{1};
  std::mutex mu_;
  std::unordered_map<Ticket, Question*> questions_;
  // Authority thread only.
  PolkitAuthority* authority_ = nullptr;
  gint64 absent_since_us_ = -1;
};

}  // namespace

RightsAuthority* DefaultRightsAuthority() {
  // Never destroyed: its thread may still be answering at exit.
  static RightsAuthority* authority = new PolkitRightsAuthority;
  return authority;
}

}  // namespace kestrune
