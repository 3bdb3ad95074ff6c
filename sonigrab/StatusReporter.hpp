#pragma once

#include <map>
#include <string>

namespace sonigrab {

// Data of a capture event: text keys to text values.
using CaptureEventData = std::map<std::string, std::string>;

// Prints one capture event line for the host: a compact JSON object with
// "event" holding the name and every data key beside it (a data key named
// "event" wins), then flushes standard output. Bytes that are not UTF-8 are
// written as U+FFFD.
void emitCaptureEvent(const std::string& event, const CaptureEventData& data = {});

}  // namespace sonigrab
