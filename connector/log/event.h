// The events of the connector event log: what an instance's failures and log lines are marked
// with (connector/log/log.h writes them). Plain values, no state and no locks.
#ifndef KIV_CONNECTOR_LOG_EVENT_H
#define KIV_CONNECTOR_LOG_EVENT_H

// Events of the connector event log.
typedef enum connector_event_e {
  CONNECTOR_EVENT_CONNECT = 0,
  CONNECTOR_EVENT_DISCONNECT = 1,
  CONNECTOR_EVENT_LOGIN = 2,
  CONNECTOR_EVENT_LOGOUT = 3,
  CONNECTOR_EVENT_SEND = 4,
  CONNECTOR_EVENT_RECEIVE = 5,
  CONNECTOR_EVENT_TRUNCATE = 6,
  CONNECTOR_EVENT_REJECT = 7,
  CONNECTOR_EVENT_EXECFAIL = 8,
  CONNECTOR_EVENT_MAXFAIL = 9,
  CONNECTOR_EVENT_EXPIRE = 10,
  CONNECTOR_EVENT_FILTER = 11,
  CONNECTOR_EVENT_PLUGIN = 12,
  CONNECTOR_EVENT_PACKET = 13,
  CONNECTOR_EVENT_QUERY = 14,
  CONNECTOR_EVENT_DELETE = 15,
  CONNECTOR_EVENT_COUNT = 16,
} connector_event_t;

#endif  // KIV_CONNECTOR_LOG_EVENT_H
