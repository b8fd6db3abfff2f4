// NetConsole: the protocol console behind roomshell-net. It drives one
// NimbraClient from command lines and writes what happens as one JSON
// object per line:
//   {"type":"connect","code":N}
//   {"type":"response","command":C,"code":N,"data":JSON-or-null}
//   {"type":"event","command":C,"data":JSON-or-null}
// Commands: "send CMD JSON", "send-noreply CMD JSON", "wait SECONDS",
// "quit". Everything runs on the calling thread, which plays the frame
// loop: poll() pumps the network once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/nimbra_client.h"

namespace net_console {

class NetConsole {
 public:
  using Output = std::function<void(const std::string&)>;

  NetConsole(std::shared_ptr<nimbra::client::NimbraClient> client, Output output);

  // Runs one command line; false once it was "quit". A malformed line is
  // reported on `errors` and otherwise ignored.
  bool execute(const std::string& line, const Output& errors);
  // One frame of network work.
  void poll();

  // Requests sent with a reply wanted that have not been answered yet.
  int outstanding() const { return _outstanding; }
  // Set when the connection reported a non-zero code.
  bool failed() const { return _failed; }
  bool connected() const { return _connected; }
  // Seconds a "wait" asked for, consumed by the caller's loop.
  double takeWait();

 private:
  std::shared_ptr<nimbra::client::NimbraClient> _client;
  Output _output;
  int _outstanding = 0;
  bool _failed = false;
  bool _connected = false;
  double _wait = 0;
};

// The JSON string literal of a text.
std::string Quote(const std::string& text);

}  // namespace net_console
