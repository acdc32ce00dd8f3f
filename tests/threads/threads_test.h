// Shared pieces of the thread tests.
#pragma once

#include <catch2/catch.hpp>

#include "zelk_test.h"

// A library thread that waits until told to end (or for the tests' patience).
struct parked_thread {
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    pthread_t thread = {nullptr, 0};
    static void *body(void *event) {
        WaitForSingleObject(event, ZT_PATIENCE_MS);
        return nullptr;
    }
    explicit parked_thread(const pthread_attr_t *attr = nullptr) {
        REQUIRE(pthread_create(&thread, attr, body, go) == 0);
    }
    ~parked_thread() {
        SetEvent(go);
        zt_join(thread);
        CloseHandle(go);
    }
    HANDLE windows() const { return (HANDLE)pthread_getw32threadhandle_np(thread); }
};
