// The client's event dispatcher, send worker, logger and runtime hook.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/event_dispatcher.h"
#include "net/logger.h"
#include "net/main_thread_release.h"
#include "net/net_manager.h"
#include "net/nimbra_client.h"
#include "net/nimbra_runtime.h"
#include "net/thread_manager.h"
#include "tests/support/net_test_support.h"

namespace nimbra::client {
namespace {

using testing::LogCapture;

TEST(EventDispatcherTest, CallsListenersOfTheTypeInOrderAdded) {
  EventDispatcher dispatcher;
  std::vector<std::string> calls;
  dispatcher.addEventListener("connect", [&](const Event&) { calls.push_back("first"); });
  dispatcher.addEventListener("onevent", [&](const Event&) { calls.push_back("other"); });
  dispatcher.addEventListener("connect", [&](const Event& e) {
    // The lookup result may be empty, and -1 would then appear in the recorded call instead of 3.
    calls.push_back("second:" + std::to_string(e.getParameterAs<int>("code").value_or(-1)));
  });
  Event event("connect");
  event.setParameter("code", 7);
  event.setParameter("code", 3);  // replaces
  dispatcher.dispatchEvent(event);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second:3"}));

  // An event type without listeners is no error: the dispatch simply does nothing.
  dispatcher.dispatchEvent(Event("nobody-listens"));
  dispatcher.removeAllEventListener();
  dispatcher.dispatchEvent(event);
  EXPECT_EQ(calls.size(), 2u);
}

// Listeners run in the order added, so the failing one prevents the one after it from being
// called. The dispatcher throws its own exception naming the event type and nests the original one
// inside it.
TEST(EventDispatcherTest, AFailingListenerStopsTheDispatchWithTheCauseNested) {
  EventDispatcher dispatcher;
  bool laterCalled = false;
  dispatcher.addEventListener("onevent",
                              [](const Event&) { throw std::runtime_error("listener broke"); });
  dispatcher.addEventListener("onevent", [&](const Event&) { laterCalled = true; });
  try {
    dispatcher.dispatchEvent(Event("onevent"));
    FAIL() << "expected an error";
  } catch (const EventDispatchException& e) {
    // The leading space is part of the message.
    EXPECT_STREQ(e.what(), " Error dispatching event onevent");
    try {
      // Throws the nested cause if there is one. Otherwise it returns, and the next line reports
      // the missing cause.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const std::runtime_error& cause) {
      EXPECT_STREQ(cause.what(), "listener broke");
    }
  }
  EXPECT_FALSE(laterCalled);
}

// A dispatch works through the listeners registered when it began, so clearing them from inside a
// callback neither breaks the loop nor skips the second listener. The removal takes effect from
// the next dispatch.
TEST(EventDispatcherTest, AListenerMayClearTheListenersWhileBeingCalled) {
  EventDispatcher dispatcher;
  int calls = 0;
  dispatcher.addEventListener("connect", [&](const Event&) {
    ++calls;
    dispatcher.removeAllEventListener();
  });
  dispatcher.addEventListener("connect", [&](const Event&) { ++calls; });
  dispatcher.dispatchEvent(Event("connect"));
  dispatcher.dispatchEvent(Event("connect"));
  EXPECT_EQ(calls, 2);  // both of the first dispatch, none of the second
}

// Collects what the worker sends, with the thread it ran on.
struct SendLog {
  // Guards both vectors, which the worker thread fills while the test thread reads them.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> commands;
  std::vector<std::thread::id> threads;

  // The callback keeps a pointer to this log, so the log must outlive the worker. Tests declare it
  // before the ThreadManager, whose destructor joins the thread first.
  ThreadManager::DataDelegate recorder() {
    return [this](const std::shared_ptr<Message>& msg) {
      std::lock_guard<std::mutex> guard(lock);
      commands.push_back(msg->command);
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  // Waits until at least n sends are recorded and returns false after 10 seconds. Sends that
  // arrived before the call count too, since the condition is checked before waiting.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10), [&] { return commands.size() >= n; });
  }
};

std::shared_ptr<Message> Named(const std::string& command) {
  auto msg = std::make_shared<Message>();
  msg->command = command;
  return msg;
}

TEST(ThreadManagerTest, SendsInQueueOrderOnTheWorkerThread) {
  SendLog log;
  ThreadManager worker;
  worker.start();
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back(std::string("m").append(std::to_string(i)));
    worker.enqueueSend(log.recorder(), Named(expected.back()));
  }
  ASSERT_TRUE(log.waitFor(10));
  std::lock_guard<std::mutex> guard(log.lock);
  EXPECT_EQ(log.commands, expected);
  // Sends must leave the calling thread, and they must all share one worker, which is what keeps
  // them in queue order.
  for (const auto& id : log.threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, log.threads.front());
  }
}

TEST(ThreadManagerTest, NothingQueuedAfterStopIsSent) {
  SendLog log;
  ThreadManager worker;
  worker.start();
  worker.enqueueSend(log.recorder(), Named("before"));
  // Waits for the first send before stopping, because a stop can leave queued messages unsent.
  ASSERT_TRUE(log.waitFor(1));
  worker.stop();
  for (int i = 0; i < 5; ++i) worker.enqueueSend(log.recorder(), Named("after"));
  // An absence cannot be waited for, so this gives the worker time in which a wrongly accepted
  // message would show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> guard(log.lock);
  EXPECT_EQ(log.commands, std::vector<std::string>{"before"});
}

TEST(ThreadManagerTest, MessagesAreDroppedOnTheMainThreadSentOrNot) {
  // A message may own what only the main thread may release (a script's
  // function): the worker must not drop the last reference itself.
  auto drops = std::make_shared<testing::DropRecord>();
  // Two signals fix the order of the threads: sending tells the test that the first callback is
  // running, and release holds that callback until the stop has been made.
  std::promise<void> sending;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    ThreadManager worker;
    // The witness records the thread on which it is destroyed. Both messages are moved into the
    // queue, so the test keeps no reference that could delay or hide the drop.
    auto first = Named("first");
    first->data = testing::DropWitness(drops);
    auto second = Named("second");
    second->data = testing::DropWitness(drops);
    // Queued before the worker starts, so both are one batch: the first is
    // sent, and the stop during its send leaves the second unsent.
    worker.enqueueSend(
        [&](const std::shared_ptr<Message>&) {
          sending.set_value();
          released.wait_for(std::chrono::seconds(10));
        },
        std::move(first));
    worker.enqueueSend([](const std::shared_ptr<Message>&) {}, std::move(second));
    worker.start();
    ASSERT_EQ(sending.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Stops while the first callback is still blocked, and only then lets it go on. In the other
    // order the worker could reach the second message before it saw the stop.
    worker.stop();
    release.set_value();
  }  // joins the worker
  // The worker has ended, yet neither message is destroyed: the sent and the unsent one both wait
  // for the main thread. releaseAll then drops them here, giving two records with this thread's
  // id.
  EXPECT_EQ(drops->count(), 0u);
  MainThreadRelease::releaseAll();
  EXPECT_EQ(drops->threads(), std::vector<std::thread::id>(2, std::this_thread::get_id()));
}

TEST(ThreadManagerTest, ACallbackThatThrowsIsLoggedAndTheWorkerGoesOn) {
  LogCapture capture;
  SendLog log;
  ThreadManager worker;
  worker.start();
  worker.enqueueSend([](const std::shared_ptr<Message>&) { throw std::runtime_error("boom"); },
                     Named("bad"));
  worker.enqueueSend(nullptr, Named("no callback"));
  worker.enqueueSend(log.recorder(), Named("good"));
  // The queue is worked in order, so once the good message arrives, the throwing and the null
  // callback have been dealt with and the log can be checked without a further wait.
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_TRUE(capture.contains(LoggerLevel::ERROR, "Error sending message: boom"));
}

TEST(LoggerTest, StampIsHourMinuteMillisecondWithoutPadding) {
  // 09:05:02.037 prints as 9:5:37->.
  EXPECT_EQ(Logger::stamp(9, 5, 37), "9:5:37-> ");
  // The arguments are hour, minute and millisecond. Seconds are not among them, so stamps of lines
  // within the same minute need not increase.
  EXPECT_EQ(Logger::stamp(23, 59, 999), "23:59:999-> ");
  EXPECT_EQ(Logger::stamp(0, 0, 0), "0:0:0-> ");
}

TEST(LoggerTest, LinesCarryTheStampAndTheLevel) {
  std::vector<std::pair<LoggerLevel, std::string>> lines;
  // The printer is shared by the whole process and this one refers to a local vector, so it must
  // be cleared before the test returns.
  Logger::setLoggerPrint(
      [&](LoggerLevel level, const std::string& line) { lines.emplace_back(level, line); });
  Logger::debug("d");
  Logger::info("i");
  Logger::warn("w");
  Logger::error("e");
  Logger::error("Connection error", common::IOException("refused"));
  Logger::setLoggerPrint(nullptr);

  ASSERT_EQ(lines.size(), 5u);
  const LoggerLevel levels[] = {LoggerLevel::DEBUG, LoggerLevel::INFO, LoggerLevel::WARN,
                                LoggerLevel::ERROR, LoggerLevel::ERROR};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, levels[i]);
    const std::string& line = lines[i].second;
    // h:m:ms-> with one to three digits each.
    const size_t arrow = line.find("-> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const std::string stamp = line.substr(0, arrow);
    EXPECT_EQ(std::count(stamp.begin(), stamp.end(), ':'), 2) << line;
    EXPECT_EQ(stamp.find_first_not_of("0123456789:"), std::string::npos) << line;
  }
  // Adding 3 skips the arrow and its space, leaving just the message.
  EXPECT_EQ(lines[0].second.substr(lines[0].second.find("-> ") + 3), "d");
  const std::string& withError = lines[4].second;
  // The exception's text follows the message with no separator, so "Connection error" and
  // "refused" run together, and the exception type comes on a new line.
  EXPECT_NE(withError.find("-> Connection errorrefused\n  at IOException"), std::string::npos)
      << withError;
}

TEST(NimbraRuntimeTest, RoutesLogLinesByLevel) {
  std::vector<std::string> plain, warning, error;
  // The three outputs are plain, warning and error, in that order. Debug and info share the plain
  // one, which is why it ends up with two lines.
  NimbraRuntime::setLogOutput({[&](const std::string& l) { plain.push_back(l); },
                               [&](const std::string& l) { warning.push_back(l); },
                               [&](const std::string& l) { error.push_back(l); }});
  NimbraRuntime::init();
  Logger::debug("a debug line");
  Logger::info("an info line");
  Logger::warn("a warning");
  Logger::error("an error");
  // Both the printer and the outputs are reset, because the outputs refer to vectors local to this
  // test.
  Logger::setLoggerPrint(nullptr);
  NimbraRuntime::setLogOutput({});

  ASSERT_EQ(plain.size(), 2u);
  ASSERT_EQ(warning.size(), 1u);
  ASSERT_EQ(error.size(), 1u);
  EXPECT_NE(plain[0].find("-> a debug line"), std::string::npos);
  EXPECT_NE(plain[1].find("-> an info line"), std::string::npos);
  EXPECT_NE(warning[0].find("-> a warning"), std::string::npos);
  EXPECT_NE(error[0].find("-> an error"), std::string::npos);
}

TEST(NimbraRuntimeTest, DestroyKillsEveryClientOnceAndStopsTheUpdates) {
  testing::ResetNetworkState();
  NimbraRuntime::init();
  // init installs a log printer, as the routing test relies on. It is removed here so that this
  // test's log lines do not go through it.
  Logger::setLoggerPrint(nullptr);
  auto first = NimbraClient::create("127.0.0.1:1", "game");
  auto second = NimbraClient::create("http://127.0.0.1:1/", "game", ConnectionProtocol::Web);
  ASSERT_EQ(NetManager::clients().size(), 2u);

  NimbraRuntime::destroy();
  EXPECT_TRUE(first->isKilled());
  EXPECT_TRUE(second->isKilled());
  EXPECT_TRUE(NetManager::clients().empty());

  auto later = NimbraClient::create("127.0.0.1:1", "game");
  // Without a new init in between, destroy does nothing, so a client created after the first call
  // is neither killed nor taken off the list.
  NimbraRuntime::destroy();  // a second call does nothing
  EXPECT_FALSE(later->isKilled());
  EXPECT_EQ(NetManager::clients().size(), 1u);

  NimbraRuntime::init();
  testing::ResetNetworkState();
}

}  // namespace
}  // namespace nimbra::client
