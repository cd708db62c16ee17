// The result of a scheduled ping as the satellite queues it (the parsed figures and the tool's
// output): the entry the cache and flush benchmarks fill the queue with.
#pragma once

#include <string>

#include "common/json/json.h"

namespace kestrovan::bench {

inline std::string SamplePingResultJSON() {
  static const char kOutput[] =
      "PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.\n"
      "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.037 ms\n"
      "64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=0.045 ms\n"
      "64 bytes from 127.0.0.1: icmp_seq=3 ttl=64 time=0.045 ms\n"
      "64 bytes from 127.0.0.1: icmp_seq=4 ttl=64 time=0.044 ms\n\n"
      "--- 127.0.0.1 ping statistics ---\n"
      "4 packets transmitted, 4 received, 0% packet loss, time 3064ms\n"
      "rtt min/avg/max/mdev = 0.037/0.042/0.045/0.003 ms\n";
  std::string out =
      "{\"host\":\"127.0.0.1\",\"packets_sent\":4,\"packets_received\":4,"
      "\"packet_loss_percentage\":0,\"min_rtt_ms\":0.037,\"avg_rtt_ms\":0.042,"
      "\"max_rtt_ms\":0.045,\"raw_output\":";
  json::AppendQuoted(out, kOutput);
  return out + "}";
}

}  // namespace kestrovan::bench
