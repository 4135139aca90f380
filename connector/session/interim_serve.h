// Stand-in until the protocols' own serving loops land: the shared stand-in body and their record.
//
// A stand-in loop (CONNECTOR_INTERIM_LOOP in protocol/, web/, mms/ and plugin/interim_serve.cc) is
// a weak definition of the loop's name, so a program that defines the loop itself replaces it. Each
// stand-in records its own body before main; creation asks connector_interim_loop whether the loop
// a connector would run is still one of them, and refuses the connector then (binding.cc). When a
// driver lands, its CONNECTOR_INTERIM_LOOP line goes and nothing else changes. The record is
// written only before main (one thread) and read-only after it, so it needs no lock.
#ifndef KIV_CONNECTOR_INTERIM_SERVE_H
#define KIV_CONNECTOR_INTERIM_SERVE_H

#include "connector/connector.h"

typedef void (*connector_loop_t)(connectorthread_t *ct);

// Log "<fn>: <instance> this protocol cannot be served yet" at ERROR (ct or its instance may be
// null). With pause set (the loops of outgoing instances) it then sleeps a second, so that an
// instance thread calling the loop again and again does not spin.
void connector_interim_unserved(connectorthread_t *ct, const char *fn, bool pause);

// Record standin as a stand-in loop; 0, or -1 when the record is full.
// REQUIRES: called before main (by CONNECTOR_INTERIM_LOOP).
int connector_interim_register(connector_loop_t standin);

// True when loop is a recorded stand-in, i.e. the program defines no loop of that name itself.
bool connector_interim_loop(connector_loop_t loop);

// Define the weak serving loop `name` as a stand-in that logs it cannot be served yet (pausing a
// second first when pause is true), and record it. Use at file scope, once per loop.
#define CONNECTOR_INTERIM_LOOP(name, pause)                                               \
  extern "C" void kiv_interim_##name(connectorthread_t *ct);                              \
  extern "C" void kiv_interim_##name(connectorthread_t *ct) {                             \
    connector_interim_unserved(ct, #name, pause);                                         \
  }                                                                                       \
  void name(connectorthread_t *ct) __attribute__((weak, alias("kiv_interim_" #name)));    \
  [[maybe_unused]] static const int kiv_interim_##name##_recorded =                        \
      connector_interim_register(kiv_interim_##name)

#endif
