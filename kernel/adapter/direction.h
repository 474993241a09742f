// The two directions of a unit's streams. The adapter's per-direction pairs are
// indexed by it (render 0, capture 1, the numbering the audio function takes
// too); the interfaces that carry a direction as a capture flag (a BOOLEAN or
// UCHAR, nonzero for capture) convert at their boundary.
#pragma once

#include "platform/km/types.h"

enum class Direction : UCHAR { Render = 0, Capture = 1 };

constexpr Direction kDirections[] = {Direction::Render, Direction::Capture};

constexpr Direction DirectionOf(ULONG capture) { return capture != 0 ? Direction::Capture : Direction::Render; }
// The capture flag of the callback and private interfaces.
constexpr BOOLEAN IsCapture(Direction d) { return d == Direction::Capture ? TRUE : FALSE; }
// The direction's entry in a per-direction array and its number for the audio function.
constexpr ULONG DirectionIndex(Direction d) { return static_cast<ULONG>(d); }
constexpr Direction Opposite(Direction d) { return d == Direction::Capture ? Direction::Render : Direction::Capture; }
constexpr const char* DirectionName(Direction d) { return d == Direction::Capture ? "capture" : "render"; }
