#pragma once
// The library is built with hidden symbols; what an application may call is marked SORVANE_API.

#define SORVANE_API __attribute__((visibility("default")))
