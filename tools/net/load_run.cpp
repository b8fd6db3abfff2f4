/*
 * Plays many chat clients against one server and measures how long joins, requests and events
 * take. Each client connects, validates, logs in, joins its room and then chats on a timer, and
 * reports what it sees to the counters and samples of its Run. One thread runs all the handlers,
 * so this shared state needs no locks. A run goes through ramp, chat time and a bounded drain;
 * then sockets and timers are closed, the loop runs out of work and the report is made.
 */
#include "tools/net/load_run.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <random>
#include <utility>  // Boost 1.74's Asio uses std::exchange without it under C++20
#include <vector>

#include <boost/asio.hpp>

#include "common/open_file_limit.h"
#include "net/io_handler.h"
#include "net/logger.h"
#include "net/packet.h"
#include "net/system_controller.h"
#include "net/t_object.h"

namespace load_tool {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using nimbra::client::IOHandler;
using nimbra::client::IPacketHandler;
using nimbra::client::ITObject;
using nimbra::client::Packet;
using nimbra::client::SystemController;
using nimbra::client::TObject;
using Clock = std::chrono::steady_clock;

namespace {

// Connects waiting for their answer at once; more would only overflow the
// server's accept backlog and cost retransmitted SYNs.
constexpr int kConnectsInFlight = 256;
// After the last chat, outstanding answers and events get up to this long to arrive, looked at
// every kDrainCheck. Without a bound, one lost event would keep the run from ending.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr auto kDrainCheck = std::chrono::milliseconds(20);
// The protocol's threshold until the handshake grants one.
constexpr int32_t kDefaultThreshold = 100;
// A connection that always has data gives way to the others after this many reads.
constexpr int kReadsPerTurn = 4;

enum class Kind { Login, Join, Chat };

double Millis(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// Keeps each duration in nanoseconds and sorts them when spread() is called, so memory grows with
// the number of samples while adding one stays cheap.
class Samples {
 public:
  void add(Clock::duration d) {
    _ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  Spread spread() {
    Spread s;
    s.count = static_cast<int64_t>(_ns.size());
    if (_ns.empty()) return s;
    std::sort(_ns.begin(), _ns.end());
    // Nearest rank: the result is a measured value and not an interpolation. With 10 samples, 0.50
    // gives rank 5, index 4, and 0.99 gives 9.9, rounded up to rank 10, index 9. The clamp keeps
    // the rank within 1 and the sample count.
    auto rank = [&](double q) {
      const size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(_ns.size())));
      return _ns[std::clamp<size_t>(at, 1, _ns.size()) - 1];
    };
    s.p50 = Millis(rank(0.50));
    s.p99 = Millis(rank(0.99));
    s.max = Millis(_ns.back());
    return s;
  }

 private:
  std::vector<int64_t> _ns;
};

std::shared_ptr<TObject> With(const char* key, const std::string& value) {
  auto p = std::make_shared<TObject>();
  p->putString(key, value);
  return p;
}

}  // namespace

// One run: the loop, the clients and what they measured.
class Run {
 public:
  struct Client;

  Run(const LoadOptions& options, const LoadRun::Progress& progress);
  ~Run();
  LoadReport go();

  // Called by the clients.
  void connected(Client&) { ++_report.connected; }
  void joined(Client& c);
  void failed(Client& c, bool wasJoined, const std::string& reason);
  void chatSent(Client& c);
  void chatReceived(Client& receiver, const std::string& text);
  void requestAnswered(Clock::duration roundTrip) {
    --_pending;
    _request.add(roundTrip);
  }
  void requestSent() { ++_pending; }
  // A closing client takes its unanswered requests off the count; otherwise the drain would wait
  // its full time for answers that can no longer come.
  void requestsAbandoned(int64_t count) { _pending -= count; }
  void serverError() { ++_report.serverErrors; }
  void connectDone() { --_connecting; }

  const LoadOptions& options() const { return _options; }
  asio::io_context& context() { return _context; }
  const tcp::endpoint& endpoint() const { return _endpoint; }
  bool chatting() const { return !_ending && Clock::now() < _chatEnd; }
  bool ending() const { return _ending; }
  Clock::time_point start() const { return _start; }
  // One buffer serves all the clients: there is a single thread, and onReadable passes the bytes
  // to its reader before another client gets to read.
  std::array<uint8_t, 64 * 1024>& buffer() { return _buffer; }
  // A random share of one chat interval as the first delay, so clients that join together do not
  // chat in step. The generator has a fixed seed, so the sequence of draws repeats from run to
  // run.
  double phase() { return std::uniform_real_distribution<double>(0, _options.chatEvery)(_random); }

 private:
  void _startDue();
  void _tick();
  void _endChats();
  void _drain();
  void _finish();
  std::string _progressLine() const;

  LoadOptions _options;
  LoadRun::Progress _progress;
  asio::io_context _context{1};
  tcp::endpoint _endpoint;
  asio::steady_timer _starter{_context};
  asio::steady_timer _ticker{_context};
  asio::steady_timer _ender{_context};
  asio::signal_set _signals{_context, SIGINT, SIGTERM};
  std::vector<std::unique_ptr<Client>> _clients;
  // Members present now, by room number: joined() adds one and failed() takes one off for a client
  // that had joined. chatSent() reads it to work out how many events a chat should cause.
  std::vector<int> _joinedInRoom;
  size_t _started = 0;
  int _connecting = 0;
  int64_t _pending = 0;  // requests sent and not answered
  bool _ending = false;
  Clock::time_point _start;
  Clock::time_point _chatEnd;
  Clock::time_point _drainEnd;
  std::mt19937 _random{20261226};
  std::array<uint8_t, 64 * 1024> _buffer;
  LoadReport _report;
  Samples _join, _request, _event;
  int _seconds = 0;
};

// One simulated user. A successful answer to each step sends the next: validate, login, join_room,
// then chats. The handlers hold a plain this, which works because Run keeps its clients until it
// is destroyed; a handler can still run after close(), so it checks closed before it uses the
// socket.
struct Run::Client : IPacketHandler {
  Client(Run& owner, int clientIndex)
      : run(owner),
        index(clientIndex),
        room(clientIndex / owner.options().roomSize),
        socket(owner.context()),
        chatTimer(owner.context()),
        reader(nullptr, this) {}

  void start() {
    startedAt = Clock::now();
    socket.async_connect(run.endpoint(), [this](const error_code& ec) {
      // Comes before the closed check so the connect slot is given back in either case; a slot
      // kept would leave _startDue with fewer to use.
      run.connectDone();
      if (closed) return;
      if (ec) {
        fail("connect: " + ec.message());
        return;
      }
      run.connected(*this);
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // onReadable depends on this: it reads until would_block, and a blocking read would stall
      // the whole loop.
      socket.non_blocking(true, ignored);
      Packet validate;
      validate.actionID = SystemController::ACTION_VALIDATE;
      validate.parameters = std::make_shared<TObject>();
      send(validate);
      onReadable();
    });
  }

  void send(const Packet& packet) {
    // Encoded when queued, with the threshold known at that moment; frames queued before the
    // handshake's answer use the default.
    out.push_back(std::make_shared<const common::Bytes>(IOHandler::encodeFrame(packet, threshold)));
    if (!writing) write();
  }

  void request(Kind kind, const std::string& command, std::shared_ptr<ITObject> params) {
    const int32_t gid = nextGid++;
    auto p = std::make_shared<TObject>();
    p->putString(SystemController::REQUEST_CMD, command);
    p->putTObject(SystemController::REQUEST_PARM, std::move(params));
    p->putInt(SystemController::REQUEST_GID, gid);
    Packet packet;
    packet.actionID = SystemController::ACTION_REQUST_CMD;
    packet.parameters = std::move(p);
    // Noted before sending, so that answered() can match the gid and measure from the time of the
    // request, including any wait in the out queue.
    pending.push_back({gid, kind, Clock::now()});
    run.requestSent();
    send(packet);
  }

  void write() {
    if (closed || out.empty()) return;
    writing = true;
    // Takes all queued frames and sends them in one gathered write. inFlight keeps their bytes
    // alive until the handler runs, and frames queued meanwhile stay in out, since two async_write
    // calls on one socket must not overlap.
    inFlight.assign(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
    out.clear();
    buffers.clear();
    for (const auto& frame : inFlight) buffers.push_back(asio::buffer(*frame));
    asio::async_write(socket, buffers, [this](const error_code& ec, size_t) {
      writing = false;
      inFlight.clear();
      if (closed) return;
      if (ec) {
        fail("send: " + ec.message());
        return;
      }
      write();
    });
  }

  // Reads directly while data is there and waits for readiness only once the socket is empty. It
  // goes on by exactly one route, the wait or the post at the end, so no two read chains run for
  // one client.
  void onReadable() {
    if (closed) return;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      error_code ec;
      const size_t n = socket.read_some(asio::buffer(run.buffer()), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        socket.async_wait(tcp::socket::wait_read, [this](const error_code& waited) {
          if (closed) return;
          if (waited) {
            fail("receive: " + waited.message());
            return;
          }
          onReadable();
        });
        return;
      }
      if (ec) {
        fail(ec == asio::error::eof ? "closed by the server" : "receive: " + ec.message());
        return;
      }
      try {
        // The reader calls handlePacket from inside this call for the frames it completes, so the
        // client may be closed when it returns; hence the check after it.
        reader.onDataRead(std::span<const uint8_t>(run.buffer().data(), n));
      } catch (const std::exception& e) {
        run.serverError();
        fail(std::string("bad stream: ") + e.what());
        return;
      }
      if (closed) return;
    }
    // Posted and not called directly, so handlers of other clients that are already queued run
    // first and the stack does not grow.
    asio::post(run.context(), [this] { onReadable(); });
  }

  void handlePacket(Packet& packet) override {
    if (closed) return;
    switch (packet.actionID) {
      case SystemController::ACTION_VALIDATE:
        return validated(packet);
      case SystemController::ACTION_REQUST_CMD:
        return answered(packet);
      case SystemController::ACTION_EVENT_CMD:
        return event(packet);
      default:
        return;  // pongs: none asked for
    }
  }

  void validated(const Packet& packet) {
    if (!packet.parameters || packet.parameters->getInt(SystemController::REQUEST_RESULT) != 0) {
      run.serverError();
      fail("handshake refused");
      return;
    }
    // An echo server answers with the request itself, which grants nothing.
    if (packet.parameters->containsKey(SystemController::CONNECT_PROT_COMPRESSION)) {
      // Applies to frames sent from now on, the login being the first. Where the answer has no
      // such key, the default stays.
      threshold = packet.parameters->getInt(SystemController::CONNECT_PROT_COMPRESSION);
    }
    request(Kind::Login, "login", With("user", "u" + std::to_string(index)));
  }

  void answered(const Packet& packet) {
    if (!packet.parameters) return;
    const int32_t gid = packet.parameters->getInt(SystemController::REQUEST_GID);
    auto it = std::find_if(pending.begin(), pending.end(),
                           [gid](const Pending& p) { return p.gid == gid; });
    if (it == pending.end()) return;
    // A copy, because erase() ends the life of the element the iterator points to and its kind and
    // time are still needed.
    const Pending done = *it;
    pending.erase(it);
    run.requestAnswered(Clock::now() - done.sent);
    const int32_t result = packet.parameters->getInt(SystemController::REQUEST_RESULT);
    if (result != 0) {
      run.serverError();
      // A refused chat counts as a server error but the client stays in the room; without login or
      // join it cannot go on, so those failures close it.
      if (done.kind != Kind::Chat)
        fail((done.kind == Kind::Login ? "login: result " : "join_room: result ") +
             std::to_string(result));
      return;
    }
    if (done.kind == Kind::Login) {
      request(Kind::Join, "join_room", With("room", "load-" + std::to_string(room)));
    } else if (done.kind == Kind::Join) {
      isJoined = true;
      joinedAt = Clock::now();
      // Called before the first chat is armed, so the client is already in its room's count when
      // its own chat works out the expected events.
      run.joined(*this);
      nextChat = joinedAt + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(run.phase()));
      armChat();
    }
  }

  void event(const Packet& packet) {
    if (!packet.parameters) return;
    if (packet.parameters->getString(SystemController::REQUEST_CMD).value_or("") != "chat") return;
    std::shared_ptr<ITObject> p = packet.parameters->getTObject(SystemController::REQUEST_PARM);
    if (p) run.chatReceived(*this, p->getString("text").value_or(""));
  }

  // Waits for a point in time and not for a span: nextChat grows by exactly chatEvery, so a late
  // wake-up does not shift later chats. With 2 s from 10.0, the chats are due at 10, 12 and 14
  // even if the first fires at 10.3.
  void armChat() {
    chatTimer.expires_at(nextChat);
    chatTimer.async_wait([this](const error_code& ec) {
      if (ec || closed || !run.chatting()) return;
      chat();
      nextChat += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(run.options().chatEvery));
      armChat();
    });
  }

  // The text carries who sent it and when, padded to the asked length.
  void chat() {
    const auto sent =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - run.start()).count();
    // Client 7 chatting 1.5 s into the run writes "7 1500000000 " and then x up to textBytes. A
    // stamp longer than that is sent whole, as cutting it would spoil the time chatReceived()
    // reads.
    std::string text = std::to_string(index) + " " + std::to_string(sent) + " ";
    if (text.size() < static_cast<size_t>(run.options().textBytes)) {
      text.resize(static_cast<size_t>(run.options().textBytes), 'x');
    }
    run.chatSent(*this);
    request(Kind::Chat, "chat", With("text", text));
  }

  void fail(const std::string& reason) {
    if (closed) return;
    // Has to be read before close() clears it; failed() needs it to tell a drop after joining from
    // a client that did not get in.
    const bool wasJoined = isJoined;
    close();
    run.failed(*this, wasJoined, reason);
  }

  // Does nothing the second time, so a client's requests are abandoned once. Closing the socket
  // and timer makes their waiting handlers run with an error, and they return on closed.
  void close() {
    if (closed) return;
    closed = true;
    isJoined = false;
    run.requestsAbandoned(static_cast<int64_t>(pending.size()));
    pending.clear();
    chatTimer.cancel();
    error_code ignored;
    socket.close(ignored);
  }

  struct Pending {
    int32_t gid;
    Kind kind;
    Clock::time_point sent;
  };

  Run& run;
  const int index;
  const int room;
  tcp::socket socket;
  asio::steady_timer chatTimer;
  IOHandler reader;
  int32_t threshold = kDefaultThreshold;
  int32_t nextGid = 1;
  std::vector<Pending> pending;  // in sending order; answers come in it too
  std::deque<std::shared_ptr<const common::Bytes>> out;
  std::vector<std::shared_ptr<const common::Bytes>> inFlight;
  std::vector<asio::const_buffer> buffers;
  bool writing = false;
  bool closed = false;
  bool isJoined = false;
  Clock::time_point startedAt;
  Clock::time_point joinedAt;
  Clock::time_point nextChat;
};

Run::Run(const LoadOptions& options, const LoadRun::Progress& progress)
    : _options(options), _progress(progress) {
  // make_address takes an IP address and throws for anything else; names are not looked up.
  _endpoint = tcp::endpoint(asio::ip::make_address(_options.host), _options.port);
  _report.clients = _options.clients;
  // Rounds up so that a partly filled last room counts: 10 clients in rooms of 4 give (10 + 3) / 4
  // = 3 rooms.
  const int rooms = (_options.clients + _options.roomSize - 1) / _options.roomSize;
  _joinedInRoom.assign(static_cast<size_t>(std::max(rooms, 1)), 0);
  _clients.reserve(static_cast<size_t>(_options.clients));
  for (int i = 0; i < _options.clients; ++i) _clients.push_back(std::make_unique<Client>(*this, i));
}

Run::~Run() {
  // The clients' sockets and timers belong to the loop: they go first.
  _clients.clear();
}

void Run::joined(Client& c) {
  ++_report.joined;
  ++_joinedInRoom[static_cast<size_t>(c.room)];
  _join.add(c.joinedAt - c.startedAt);
}

void Run::chatSent(Client& c) {
  ++_report.chats;
  // The room's members at this moment, the sender included, should each get the event: a chat in a
  // room of 3 adds 3. An echo server sends back the request and no events, so nothing is expected
  // of it.
  if (!_options.echo) _report.eventsExpected += _joinedInRoom[static_cast<size_t>(c.room)];
}

void Run::failed(Client& c, bool wasJoined, const std::string& reason) {
  // Failures while the run is being ended are a result of the ending and are left out. Dropped
  // clients are counted in failed as well, and stay in the joined total.
  if (_ending) return;
  if (wasJoined) {
    ++_report.dropped;
    --_joinedInRoom[static_cast<size_t>(c.room)];
  }
  ++_report.failed;
  ++_report.failures[reason];
}

void Run::chatReceived(Client& receiver, const std::string& text) {
  const Clock::time_point now = Clock::now();
  int64_t sender = 0, sentNs = 0;  // the stamp chat() wrote
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto a = std::from_chars(p, end, sender);
  if (a.ec != std::errc() || a.ptr == end) return;
  // from_chars stops at the space after the sender's number, and + 1 steps over it. The second
  // number ends at the space before the padding. A text without this form is ignored.
  auto b = std::from_chars(a.ptr + 1, end, sentNs);
  if (b.ec != std::errc()) return;
  // Sender and receiver share this process and its steady clock, so the difference is a true
  // one-way latency with no clock skew.
  const Clock::time_point sent = _start + std::chrono::nanoseconds(sentNs);
  // Only what the receiver was in the room for was expected of it.
  if (!receiver.isJoined || receiver.joinedAt > sent) return;
  ++_report.eventsDelivered;
  _event.add(now - sent);
}

void Run::_startDue() {
  if (_ending) return;
  const auto elapsed = std::chrono::duration<double>(Clock::now() - _start).count();
  size_t due = _clients.size();
  if (_options.ramp > 0) {
    // The clients due so far grow evenly over the ramp, and the + 1 starts the first at once. With
    // 100 clients and a ramp of 10 s, 26 are due after 2.5 s.
    due = std::min(
        _clients.size(),
        static_cast<size_t>(static_cast<double>(_clients.size()) * elapsed / _options.ramp) + 1);
  }
  while (_started < due && _connecting < kConnectsInFlight) {
    Client& c = *_clients[_started++];
    error_code ec;
    c.socket.open(_endpoint.protocol(), ec);
    if (ec) {
      // This client was not started, so there is no handler to report its failure; marking it
      // closed keeps _finish from counting it again.
      c.closed = true;
      ++_report.failed;
      ++_report.failures["socket: " + ec.message()];
      continue;
    }
    ++_connecting;
    c.start();
  }
  // Looks again a millisecond later, both for clients whose time has not come and for those held
  // back by the connect limit.
  if (_started < _clients.size()) {
    _starter.expires_after(std::chrono::milliseconds(1));
    _starter.async_wait([this](const error_code& ec) {
      if (!ec) _startDue();
    });
  }
}

std::string Run::_progressLine() const {
  char line[256];
  std::snprintf(
      line, sizeof line,
      "load %4ds: connected %d/%d  joined %d  failed %d  chats %lld  events %lld/%lld  errors %lld",
      _seconds, _report.connected, _report.clients, _report.joined, _report.failed,
      static_cast<long long>(_report.chats), static_cast<long long>(_report.eventsDelivered),
      static_cast<long long>(_report.eventsExpected), static_cast<long long>(_report.serverErrors));
  return line;
}

void Run::_tick() {
  // Counted from the start of the run, so the seconds do not drift with the time spent printing.
  _ticker.expires_at(_start + std::chrono::seconds(_seconds + 1));
  _ticker.async_wait([this](const error_code& ec) {
    if (ec || _ending) return;
    ++_seconds;
    if (_progress) _progress(_progressLine());
    _tick();
  });
}

void Run::_endChats() {
  for (auto& c : _clients) c->chatTimer.cancel();
  _drainEnd = Clock::now() + kDrainLimit;
  _drain();
}

void Run::_drain() {
  if (_ending) return;
  // Settled when no request is open and the expected events are in; then the run ends without
  // using up the drain time.
  const bool settled = _pending <= 0 && _report.eventsDelivered >= _report.eventsExpected;
  if (settled || Clock::now() >= _drainEnd) {
    _finish();
    return;
  }
  _ender.expires_after(kDrainCheck);
  _ender.async_wait([this](const error_code& ec) {
    if (!ec) _drain();
  });
}

void Run::_finish() {
  if (_ending) return;
  // From here failed(), _startDue, _drain and the ticker turn back, so closing the clients below
  // does not add failures or start new work.
  _ending = true;
  _report.seconds = std::chrono::duration<double>(Clock::now() - _start).count();
  // Clients that were still on their way in count as failed.
  for (auto& c : _clients) {
    if (!c->closed && !c->isJoined) {
      ++_report.failed;
      ++_report.failures["not joined by the end"];
    }
    c->close();
  }
  for (size_t i = _started; i < _clients.size(); ++i) {
    ++_report.failed;
    ++_report.failures["never started"];
  }
  error_code ignored;
  // Cancelled timers and signal wait, like the closed sockets, leave the loop nothing to wait for,
  // and that lets run() in go() return.
  _starter.cancel();
  _ticker.cancel();
  _ender.cancel();
  _signals.cancel(ignored);
}

LoadReport Run::go() {
  _report.openFileLimit = common::RaiseOpenFileLimit();
  // The time base for the ramp, the ticks and the chat stamps, so it is set before any of them
  // starts.
  _start = Clock::now();
  const auto ramp = std::chrono::duration<double>(_options.ramp);
  const auto duration = std::chrono::duration<double>(_options.duration);
  // The ramp comes on top of the duration: 5 s of ramp and 30 s of duration end the chats 35 s
  // after the start.
  _chatEnd = _start + std::chrono::duration_cast<Clock::duration>(ramp + duration);
  // An interrupt ends the run at once, without the drain, and the report is still made from what
  // was measured so far.
  _signals.async_wait([this](const error_code& ec, int) {
    if (!ec) _finish();
  });
  // The timer serves twice: first for the end of the chats, then for the repeated checks in
  // _drain.
  _ender.expires_at(_chatEnd);
  _ender.async_wait([this](const error_code& ec) {
    if (!ec) _endChats();
  });
  _tick();
  _startDue();
  _context.run();
  _report.join = _join.spread();
  _report.request = _request.spread();
  _report.event = _event.spread();
  return _report;
}

double LoadReport::deliveryRatio() const {
  // Avoids a division by zero; a run with nothing expected, as under echo, reports full delivery.
  if (eventsExpected == 0) return 1.0;
  return static_cast<double>(eventsDelivered) / static_cast<double>(eventsExpected);
}

namespace {

common::Json SpreadJson(const Spread& s) {
  return common::Json(common::JsonOrderedObject{{"count", common::Json(s.count)},
                                                {"p50", common::Json(s.p50)},
                                                {"p99", common::Json(s.p99)},
                                                {"max", common::Json(s.max)}});
}

std::string SpreadText(const Spread& s) {
  if (s.count == 0) return "-";
  char text[128];
  std::snprintf(text, sizeof text, "p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%lld)", s.p50, s.p99,
                s.max, static_cast<long long>(s.count));
  return text;
}

}  // namespace

// Failure reasons become the keys of a nested object. The file limit is unsigned and is capped at
// INT64_MAX, since a larger one would turn negative in the cast.
common::Json LoadReport::toJson() const {
  common::JsonOrderedObject reasons;
  for (const auto& [reason, count] : failures) reasons.emplace_back(reason, count);
  return common::Json(common::JsonOrderedObject{
      {"clients", common::Json(clients)},
      {"connected", common::Json(connected)},
      {"joined", common::Json(joined)},
      {"failed", common::Json(failed)},
      {"dropped", common::Json(dropped)},
      {"join_ms", SpreadJson(join)},
      {"request_ms", SpreadJson(request)},
      {"chats", common::Json(chats)},
      {"events_expected", common::Json(eventsExpected)},
      {"events_delivered", common::Json(eventsDelivered)},
      {"delivery_ratio", common::Json(deliveryRatio())},
      {"event_ms", SpreadJson(event)},
      {"server_errors", common::Json(serverErrors)},
      {"failures", common::Json(std::move(reasons))},
      {"open_file_limit",
       common::Json(static_cast<int64_t>(std::min<uint64_t>(openFileLimit, INT64_MAX)))},
      {"seconds", common::Json(seconds)}});
}

std::string LoadReport::toTable() const {
  std::string t;
  // The buffer holds only the name, padded to 20 columns; the value is appended as a string, so a
  // long failure reason is not cut.
  auto row = [&t](const char* name, const std::string& value) {
    char line[64];
    std::snprintf(line, sizeof line, "%-20s ", name);
    t += line + value + "\n";
  };
  row("clients", std::to_string(clients));
  row("connected", std::to_string(connected));
  row("joined", std::to_string(joined));
  row("failed",
      std::to_string(failed) +
          (dropped > 0 ? " (" + std::to_string(dropped) + " dropped after joining)" : ""));
  for (const auto& [reason, count] : failures)
    row("  reason", std::to_string(count) + " " + reason);
  row("join time", SpreadText(join));
  row("request round trip", SpreadText(request));
  row("chats sent", std::to_string(chats));
  char ratio[96];
  std::snprintf(ratio, sizeof ratio, "%lld of %lld (%.4f%%)",
                static_cast<long long>(eventsDelivered), static_cast<long long>(eventsExpected),
                100.0 * deliveryRatio());
  row("events delivered", ratio);
  row("event latency", SpreadText(event));
  row("server errors", std::to_string(serverErrors));
  char wall[32];
  std::snprintf(wall, sizeof wall, "%.1f s", seconds);
  row("run time", wall);
  return t;
}

LoadRun::LoadRun(LoadOptions options, Progress progress)
    : _options(std::move(options)), _progress(std::move(progress)) {}

LoadReport LoadRun::run() {
  // Frames that do not decode are logged by the framer; here they are
  // server errors, counted rather than printed one by one.
  auto errors = std::make_shared<int64_t>(0);
  // The printer stays installed after this function returns, so it shares ownership of the counter
  // instead of pointing at a local. Only the first five errors are printed, but all are counted.
  nimbra::client::Logger::setLoggerPrint(
      [errors](nimbra::client::LoggerLevel level, const std::string& line) {
        if (level == nimbra::client::LoggerLevel::ERROR) {
          if (++*errors <= 5) std::fprintf(stderr, "%s\n", line.c_str());
        }
      });
  Run run(_options, _progress);
  LoadReport report = run.go();
  // Adds the framer's errors to those the clients counted themselves, such as refused requests.
  report.serverErrors += *errors;
  return report;
}

}  // namespace load_tool
