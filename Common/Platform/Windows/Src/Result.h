#pragma once

#include <cstdint>

namespace quorvel {

// Every interface operation answers with one of these; negative means failure.
using Result = int32_t;

constexpr Result S_OK = 0;
constexpr Result E_FAILED = static_cast<Result>(0x80000000u);
constexpr Result E_INVALIDPOINTER = static_cast<Result>(0x80000001u);
constexpr Result E_TIMEOUT = static_cast<Result>(0x80000007u);
constexpr Result E_NOTINITIALIZED = static_cast<Result>(0x8000000Bu);
constexpr Result E_ALREADYINITIALIZED = static_cast<Result>(0x8000000Cu);
constexpr Result E_NOTIMPLEMENTED = static_cast<Result>(0x8000000Du);
constexpr Result E_PROTOCOLVERSION = static_cast<Result>(0x80000037u);
constexpr Result E_CONNECTIONNOTFOUND = static_cast<Result>(0x80000039u);
constexpr Result E_NOTWRITABLE = static_cast<Result>(0x8000003Au);
constexpr Result E_NOSTUB = static_cast<Result>(0x8000003Bu);
constexpr Result E_WRITEFAILED = static_cast<Result>(0x8000003Du);

constexpr bool Failed(Result result) { return result < 0; }
constexpr bool Succeeded(Result result) { return result >= 0; }

// Waits given in milliseconds use this value for "no limit".
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

}  // namespace quorvel
