#pragma once
// A fleet of `vintrel measure` processes on this machine: process i measures the steady
// simulated probe sim:(21+i),steady, publishes to one broker, serves /metrics on a free port of
// 127.0.0.1 and keeps its record in a CSV file of the fleet's folder. What the broker delivered
// is set against each record (Delivery): the record is what the process measured, so a sample
// missing, repeated or out of order on the state topic shows against it. Whoever includes this
// links publish (the state topic is the publisher's own TopicsOf).
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "publish/Discovery.h"
#include "record/RecordSample.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/RecordFile.h"
#include "testsupport/TemporaryDirectory.h"

struct FleetMember {
  std::string device;  // "sim:21,steady"
  int httpPort = 0;
  std::string output;      // its --output file
  std::string stateTopic;  // where its samples go
  std::unique_ptr<ChildProcess> process;
};

// The `time` fields of a state topic's payloads, in the order they came.
inline std::vector<std::string> StateTimes(const std::vector<Subscriber::Message>& messages) {
  static const std::regex time(R"re("time":"([^"]+)")re");
  std::vector<std::string> times;
  for (const Subscriber::Message& message : messages) {
    std::smatch found;
    if (std::regex_search(message.payload, found, time)) {
      times.push_back(found[1].str());
    }
  }
  return times;
}

// What a subscriber received against what was recorded, both as sample times.
struct Delivery {
  std::size_t recorded = 0;
  std::size_t received = 0;
  std::size_t missing = 0;     // recorded, never received
  std::size_t duplicates = 0;  // received more than once (each repeat counts)
  std::size_t outOfOrder = 0;  // received before a sample recorded before it
  std::size_t unknown = 0;     // received, never recorded
  bool Exact() const {
    return missing == 0 && duplicates == 0 && outOfOrder == 0 && unknown == 0 &&
           received == recorded;
  }
};

inline Delivery CompareDelivery(const std::vector<std::string>& recorded,
                                const std::vector<std::string>& received) {
  Delivery delivery;
  delivery.recorded = recorded.size();
  delivery.received = received.size();
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    position.emplace(recorded[i], i);
  }
  std::map<std::string, int> seen;
  std::size_t latest = 0;
  bool any = false;
  for (const std::string& time : received) {
    const auto at = position.find(time);
    if (at == position.end()) {
      ++delivery.unknown;
      continue;
    }
    if (seen[time]++ > 0) {
      ++delivery.duplicates;
      continue;
    }
    if (any && at->second < latest) {
      ++delivery.outOfOrder;
    } else {
      latest = at->second;
      any = true;
    }
  }
  for (const std::string& time : recorded) {
    if (seen.find(time) == seen.end()) {
      ++delivery.missing;
    }
  }
  return delivery;
}

class MeasureFleet {
 public:
  // Starts `size` processes of `vintrel` measuring every `every` seconds, publishing to `mqttUrl`.
  MeasureFleet(const std::string& vintrel, int size, const std::string& every,
               const std::string& mqttUrl) {
    ChildOptions quiet;
    quiet.out = ChildOptions::Stream::kDiscard;
    quiet.err = ChildOptions::Stream::kCapture;
    for (int i = 0; i < size; ++i) {
      FleetMember member;
      member.device = "sim:" + std::to_string(21 + i) + ",steady";
      member.httpPort = FreeLoopbackPort();
      member.output = directory_.File("record-" + std::to_string(i) + ".csv");
      member.stateTopic = TopicsOf(MqttSettings{}, HostNameForTest(), member.device).state;
      member.process = std::make_unique<ChildProcess>(
          vintrel,
          std::vector<std::string>{
              "measure", "--port", member.device, "--every", every, "--mqtt", mqttUrl, "--http",
              "127.0.0.1:" + std::to_string(member.httpPort), "--output", member.output},
          quiet);
      members_.push_back(std::move(member));
    }
  }

  std::vector<FleetMember>& Members() { return members_; }
  std::vector<int> HttpPorts() const {
    std::vector<int> ports;
    for (const FleetMember& member : members_) {
      ports.push_back(member.httpPort);
    }
    return ports;
  }

  // Waits up to `limit` until every process serves its /metrics port.
  bool Serving(std::chrono::milliseconds limit) {
    return WaitFor(
        [this] {
          for (const FleetMember& member : members_) {
            if (!AcceptsConnections(member.httpPort)) {
              return false;
            }
          }
          return true;
        },
        limit);
  }

  // SIGTERM to every process, then waits for each to end; true when each ended with 0.
  bool Stop(std::chrono::milliseconds limit, std::string& fault) {
    for (FleetMember& member : members_) {
      member.process->Signal(SIGTERM);
    }
    bool clean = true;
    for (FleetMember& member : members_) {
      if (!member.process->AwaitExit(limit) || member.process->ExitCode() != 0) {
        fault += member.device + ": " + DescribeWaitStatus(member.process->WaitStatus()) + " " +
                 member.process->Err() + "\n";
        clean = false;
      }
    }
    return clean;
  }

  // The times of the samples a member recorded, in order (empty, with `fault`, when unreadable).
  static std::vector<std::string> RecordedTimes(const FleetMember& member, std::string& fault) {
    const RecordFile record = ReadRecordFile(member.output);
    if (!record.read) {
      fault += member.device + ": " + record.fault + "\n";
    }
    std::vector<std::string> times;
    for (const RecordSample& sample : record.samples) {
      times.push_back(Iso8601Utc(sample.unixMilliseconds));
    }
    return times;
  }

 private:
  TemporaryDirectory directory_;
  std::vector<FleetMember> members_;
};
