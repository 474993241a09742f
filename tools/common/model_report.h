// What the driver's audio function model holds, as a report: the device, each
// streaming interface with its alternates (format, endpoints) and the entities.
// As text for people, or as one JSON object whose keys follow the fixtures'
// facts files (device, streamingInterfaces, alternates, entities).
#pragma once

#include <string>

#include "kernel/usbaudio/audio_function.h"

namespace ua::machine {

std::string modelJson(CUSBAudioCL& function);
std::string modelText(CUSBAudioCL& function);
// The wave filter description and, per playable rate, the chosen render
// alternate and the packets of one render transfer (filter_report.cpp).
std::string filterText(CUSBAudioCL& function);

}  // namespace ua::machine
