// kestrovan-hub: a local hub for trying the satellite out.
//
//   kestrovan-hub [--listen 127.0.0.1:8080] [--token T] [--keys FILE] [--require-signature]
//                 [--ping-interval SECONDS] [--tls-cert FILE --tls-key FILE]
//                 [--refuse STATUS] [--retry-after VALUE] [--max-upgrades-per-second N]
//                 [--clock-offset SECONDS] [--demo]
//
// --max-upgrades-per-second lets at most N upgrade requests through in any second and refuses
// the others with 503 and a Retry-After that spreads them over the following seconds;
// --retry-after adds that header to every refusal (of --refuse, say); --clock-offset sets the
// Date header of the hub's answers that far from this host's clock.
//
// Every line typed on standard input is sent to the latest satellite: a JSON text as it is, or
//   :ping HOST            a "ping" job for HOST
//   :call METHOD [JSON]   a request with that method and params
//   :close CODE [REASON]  a close frame
//   :drop                 the connection cut without a close frame
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/base/log.h"
#include "common/platform/files.h"
#include "tools/hub/hub.h"

namespace {

using kestrovan::Hub;
using kestrovan::HubOptions;

void Usage() {
  fputs(
      "usage: kestrovan-hub [--listen HOST:PORT] [--token TOKEN] [--keys FILE]\n"
      "                     [--require-signature] [--ping-interval SECONDS]\n"
      "                     [--tls-cert FILE --tls-key FILE] [--refuse STATUS]\n"
      "                     [--retry-after VALUE] [--max-upgrades-per-second N]\n"
      "                     [--clock-offset SECONDS] [--demo]\n",
      stderr);
}

std::string Request(const std::string& method, const std::string& params) {
  static std::atomic<int> next{1};
  std::string req = "{\"jsonrpc\":\"2.0\",\"method\":\"" + method + "\"";
  if (!params.empty()) req += ",\"params\":" + params;
  return req + ",\"id\":\"cli-" + std::to_string(next++) + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
  HubOptions opts;
  opts.port = 8080;
  bool demo = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      std::string v = next();
      size_t colon = v.rfind(':');
      opts.listen_host = v.substr(0, colon);
      opts.port = static_cast<uint16_t>(atoi(v.c_str() + colon + 1));
    } else if (a == "--token") {
      opts.token = next();
    } else if (a == "--keys") {
      auto contents = kestrovan::ReadFile(next());
      if (!contents.ok()) {
        fprintf(stderr, "%s\n", contents.error().message().c_str());
        return 1;
      }
      std::istringstream in(*contents);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') opts.registered_keys.push_back(line);
      }
    } else if (a == "--require-signature") {
      opts.require_signature = true;
    } else if (a == "--ping-interval") {
      opts.ping_interval = std::chrono::seconds(atoi(next().c_str()));
    } else if (a == "--tls-cert") {
      opts.tls_cert_file = next();
    } else if (a == "--tls-key") {
      opts.tls_key_file = next();
    } else if (a == "--refuse") {
      opts.refuse_status = atoi(next().c_str());
    } else if (a == "--retry-after") {
      opts.refusal_headers.emplace_back("Retry-After", next());
    } else if (a == "--max-upgrades-per-second") {
      int n = atoi(next().c_str());
      if (n < 1) {
        Usage();
        return 2;
      }
      opts.max_upgrades_per_second = static_cast<uint32_t>(n);
    } else if (a == "--clock-offset") {
      opts.clock_offset = std::chrono::seconds(atoll(next().c_str()));
    } else if (a == "--demo") {
      demo = true;
    } else {
      Usage();
      return 2;
    }
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Hub* hub_ptr = nullptr;
  opts.on_event = [&](const std::string& line) {
    kestrovan::Log("[hub] " + line);
    if (demo && hub_ptr && line.find(" connected as #") != std::string::npos) {
      (void)hub_ptr->Send(Request("ping", "{\"host\":\"127.0.0.1\",\"count\":2,\"timeout\":2}"));
    }
  };
  Hub hub(opts);
  hub_ptr = &hub;
  if (auto st = hub.Start(); !st.ok()) {
    fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  kestrovan::Log("[hub] listening on " + hub.URL());

  std::thread input([&] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      kestrovan::Status st;
      if (line.rfind(":ping ", 0) == 0) {
        st = hub.Send(Request("ping", "{\"host\":\"" + line.substr(6) + "\"}"));
      } else if (line.rfind(":call ", 0) == 0) {
        std::string rest = line.substr(6);
        size_t sp = rest.find(' ');
        st = hub.Send(
            Request(rest.substr(0, sp), sp == std::string::npos ? "" : rest.substr(sp + 1)));
      } else if (line.rfind(":close", 0) == 0) {
        std::istringstream in(line.substr(6));
        int code = 1000;
        std::string reason;
        in >> code;
        std::getline(in >> std::ws, reason);
        st = hub.CloseLatest(static_cast<uint16_t>(code), reason);
      } else if (line == ":drop") {
        st = hub.DropLatest();
      } else {
        st = hub.Send(line);
      }
      if (!st.ok()) kestrovan::Log("[hub] " + st.error().message());
    }
  });
  input.detach();

  int sig = 0;
  sigwait(&stop, &sig);
  kestrovan::Log("[hub] stopping");
  hub.Stop();
  _exit(0);
}
