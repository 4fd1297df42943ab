// Marks the functions of the public interface; everything else in the
// library has hidden visibility (and the version script keeps it so).
#pragma once

#define QOR_EXPORT extern "C" __attribute__((visibility("default")))
