/*
 * Runs the choice over two fake queues whose create errors decide which one opens, and checks the
 * result through the log line, the fakes' open state and the error text.
 */
#include "daemon/kernel_queue_choice.h"

#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "platform/process/proc_events_fake.h"

namespace kestrune {
namespace {

TEST(KernelQueueChoiceTest, TheFirstQueueThatOpensIsUsedAndTheLogSaysWhichAndWhy) {
  struct Case {
    const char* what;
    int bpf_error, connector_error;
    bool opens;
    const char* line;
  } cases[] = {
      {"bpf works", 0, 0, true, "process events from BPF tracepoints"},
      {"only the connector", EPERM, 0, true,
       "process events from the process connector (BPF tracepoints: Operation not permitted)"},
      {"neither", EPERM, ECONNREFUSED, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CapturingLogSink log;
    FakeKernelQueue bpf, connector;
    bpf.create_error = c.bpf_error;
    connector.create_error = c.connector_error;
    // Only the first fake knows pid 7, so a lookup that succeeds shows the call went to it and not
    // to the connector.
    bpf.exec_names[7] = "fromexec";
    KernelQueueChoice choice({{&bpf, "BPF tracepoints"}, {&connector, "the process connector"}});
    SysResult r = choice.kqueue();
    EXPECT_EQ(r.ok(), c.opens);
    if (c.opens) {
      EXPECT_EQ(log.Count(c.line), 1u) << (log.messages().empty() ? "" : log.messages()[0]);
      EXPECT_EQ(bpf.open(), c.bpf_error == 0);
      EXPECT_EQ(connector.open(), c.bpf_error != 0);
      std::string name;
      EXPECT_EQ(choice.ExecName(static_cast<int>(r.value), 7, &name), c.bpf_error == 0);
    } else {
      // The error is the last queue's, not the first one's EPERM, while the text below keeps both
      // reasons in order.
      EXPECT_EQ(r.error, ECONNREFUSED);
      EXPECT_EQ(choice.ErrorText(r.error),
                "no process events: BPF tracepoints: Operation not permitted; the process "
                "connector: Connection refused");
      // With nothing chosen, the wait is refused before it reaches either fake.
      EXPECT_EQ(choice.kevent(0, nullptr, 0, nullptr, 0, nullptr).error, EBADF);
    }
  }
}

}  // namespace
}  // namespace kestrune
