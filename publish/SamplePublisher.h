#pragma once
// Where shown readings are published besides the record: the measuring loops hand each sample
// over and go on at once; the network is someone else's thread.
#include <string>
#include <vector>

#include "record/RecordSample.h"

class SamplePublisher {
 public:
  // A change of the publisher's state, as the user is told it. `failure` marks those that say
  // that something stopped working.
  struct Report {
    std::string text;
    bool failure = false;
  };

  virtual ~SamplePublisher() = default;
  // Queues the sample; never waits on the network.
  virtual void Publish(const RecordSample& sample) = 0;
  // The changes of state since the last call, oldest first.
  virtual std::vector<Report> TakeReports() = 0;
  // Sends what waits (for a short grace), says goodbye and stops. Later calls do nothing.
  virtual void Stop() = 0;
};
