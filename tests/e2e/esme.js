// A scripted ESME for the end-to-end tests: an SMPP client built on the independent `smpp` npm
// package, run as `node esme.js PORT STEP...` against kivd on 127.0.0.1:PORT. It runs the steps in
// order on one session and prints one line per step on stdout, "<pdu> status=<n> <field>=<value>..."
// for a response, so the test program that started it can check what the gateway answered.
//
// PORT may be written tls:PORT for a session over TLS (the gateway's certificate is not checked).
//
// Steps:
//   bind:MODE:VERSION[:SYSTEM_ID[:PASSWORD]]  MODE transmitter, receiver or transceiver; VERSION
//                            33, 34 or 50; the account "esme" with password "secret" unless named
//   submit:SRC:DST:TEXT:RD[:DC]  submit_sm; RD is registered_delivery in decimal; TEXT is
//                            URI-encoded; DC the data_coding (chosen by the package when absent)
//   submits:N:SRC:DST:TEXT:RD  N submit_sm written at once (TEXT gets " <i>" appended), then one
//                            line per answer as they come (with n=<i>)
//   deliver                  waits for a deliver_sm from the gateway (every deliver_sm is answered 0
//                            on arrival, in order): "deliver_sm esm_class=... tlvs=TTTT:HEX,..."
//   show                     waits as deliver does and prints the deliver_sm for a person: a
//                            receipt as "receipt message_id=ID stat=STAT from=... to=... text=...",
//                            any other message as "message from=... to=... text=..."
//   quiet:MS                 waits MS milliseconds and counts the deliver_sm that came meanwhile
//                            and were not shown: "quiet delivered=N"
//   delivers:N:SECS          waits up to SECS seconds (60 by default) for N deliver_sm, one line
//                            each as for deliver; "delivers timeout after K" when they do not come
//   enquire                  enquire_link
//   unbind                   unbind
//   closed                   waits for the gateway to close the connection: "closed yes" or "closed no"
//
// Every wait is bounded: a response that does not come within WAIT_MS prints "<step> timeout" and
// ends the run with exit status 2; a connection that fails or drops before the last step ends it
// with "error ..." and exit status 3.
'use strict';

const smpp = require('smpp');
const PDU = require('smpp/lib/pdu').PDU;

const WAIT_MS = 10000;
const tls = process.argv[2] !== undefined && process.argv[2].startsWith('tls:');
const port = Number(tls ? process.argv[2].slice(4) : process.argv[2]);
const steps = process.argv.slice(3);

// Every PDU read keeps its bytes, so that the TLVs can be shown as they came on the wire.
const fromBuffer = PDU.prototype.fromBuffer;
PDU.prototype.fromBuffer = function(buffer) {
  this.raw = buffer;
  return fromBuffer.call(this, buffer);
};

// The TLVs of a deliver_sm as they are on the wire: "TTTT:HEX,...".
function deliverTlvs(raw) {
  if (!raw) return 'none';
  let at = 16;
  const cstring = () => {
    while (at < raw.length && raw[at] !== 0) at++;
    at++;
  };
  cstring();  // service_type
  at += 2;
  cstring();  // source_addr
  at += 2;
  cstring();  // destination_addr
  at += 3;    // esm_class, protocol_id, priority_flag
  cstring();  // schedule_delivery_time
  cstring();  // validity_period
  at += 4;    // registered_delivery, replace_if_present_flag, data_coding, sm_default_msg_id
  if (at >= raw.length) return 'none';
  at += 1 + raw[at];  // sm_length, short_message
  const tlvs = [];
  while (at + 4 <= raw.length) {
    const tag = raw.readUInt16BE(at), len = raw.readUInt16BE(at + 2);
    tlvs.push(tag.toString(16).padStart(4, '0') + ':' + raw.slice(at + 4, at + 4 + len).toString('hex'));
    at += 4 + len;
  }
  return tlvs.length > 0 ? tlvs.join(',') : 'none';
}

function messageText(pdu) {
  const sm = pdu.short_message;
  if (sm && sm.message !== undefined) return sm.message;
  if (Buffer.isBuffer(sm)) return sm.toString('latin1');
  return '';
}

// The show step's line: a receipt with its id and status word, any other message with its text.
function readableDeliver(pdu) {
  const body = messageText(pdu);
  const where = ' from=' + pdu.source_addr + ' to=' + pdu.destination_addr + ' text=' + body;
  if ((pdu.esm_class & 0x3c) !== 0x04) return 'message' + where;
  const id = pdu.receipted_message_id !== undefined ? String(pdu.receipted_message_id)
                                                      : (/^id:(\S*)/.exec(body) || [, '?'])[1];
  const stat = (/ stat:(\S*)/.exec(body) || [, '?'])[1];
  return 'receipt message_id=' + id + ' stat=' + stat + where;
}

function out(line) {
  process.stdout.write(line + '\n');
}

function finish(code) {
  process.stdout.write('', () => process.exit(code));
}

if (!(port > 0) || steps.length === 0) {
  out('error usage: node esme.js PORT STEP...');
  finish(1);
} else {
  run();
}

function run() {
  const session = smpp.connect({host: '127.0.0.1', port: port, tls: tls, rejectUnauthorized: false});
  const delivered = [];
  let onDeliver = null;
  session.on('deliver_sm', (pdu) => {
    session.send(pdu.response());
    delivered.push(pdu);
    if (onDeliver) onDeliver();
  });
  let closed = false;
  let onClose = null;
  let expectClose = false;
  session.on('close', () => {
    closed = true;
    if (onClose) onClose();
    else if (!expectClose) {
      out('error connection closed by the gateway');
      finish(3);
    }
  });
  session.on('error', (e) => {
    if (!closed) {
      out('error ' + e.message);
      finish(3);
    }
  });

  // One request and its answer, or a timeout.
  function request(command, params, next) {
    const timer = setTimeout(() => {
      out(command + ' timeout');
      finish(2);
    }, WAIT_MS);
    const sent = session[command](params, (pdu) => {
      clearTimeout(timer);
      next(pdu);
    });
    if (!sent) {
      clearTimeout(timer);
      out('error ' + command + ' could not be written');
      finish(3);
    }
  }

  function report(pdu, fields) {
    let line = pdu.command + ' status=' + pdu.command_status;
    for (const f of fields) {
      const v = pdu[f];
      line += ' ' + f + '=' + (v === undefined ? 'none' : encodeURIComponent(String(v)));
    }
    out(line);
  }

  let at = 0;
  function step() {
    if (at === steps.length) {
      expectClose = true;
      session.destroy();
      finish(0);
      return;
    }
    const parts = steps[at++].split(':');
    switch (parts[0]) {
      case 'bind': {
        const params = {
          system_id: parts[3] !== undefined ? parts[3] : 'esme',
          password: parts[4] !== undefined ? parts[4] : 'secret',
          system_type: '',
          interface_version: parseInt(parts[2] || '34', 16),
        };
        request('bind_' + parts[1], params, (pdu) => {
          report(pdu, ['system_id', 'sc_interface_version']);
          step();
        });
        break;
      }
      case 'submit': {
        const params = {
          source_addr: parts[1],
          destination_addr: parts[2],
          short_message: decodeURIComponent(parts[3] || ''),
          registered_delivery: Number(parts[4] || 0),
        };
        if (parts[5] !== undefined) params.data_coding = Number(parts[5]);
        request('submit_sm', params, (pdu) => {
          report(pdu, ['message_id']);
          step();
        });
        break;
      }
      case 'submits': {
        const count = Number(parts[1]);
        let answered = 0;
        const timer = setTimeout(() => {
          out('submits timeout after ' + answered);
          finish(2);
        }, WAIT_MS * 3);
        for (let i = 0; i < count; i++) {
          const params = {
            source_addr: parts[2],
            destination_addr: parts[3],
            short_message: decodeURIComponent(parts[4] || '') + ' ' + i,
            registered_delivery: Number(parts[5] || 0),
          };
          session.submit_sm(params, (pdu) => {
            pdu.n = i;
            report(pdu, ['message_id', 'n']);
            if (++answered === count) {
              clearTimeout(timer);
              step();
            }
          });
        }
        break;
      }
      case 'deliver':
      case 'show': {
        const readable = parts[0] === 'show';
        const show = () => {
          const pdu = delivered.shift();
          if (readable)
            out(readableDeliver(pdu));
          else
            out('deliver_sm esm_class=' + pdu.esm_class + ' registered_delivery=' +
                pdu.registered_delivery + ' data_coding=' + pdu.data_coding + ' source_addr=' +
                encodeURIComponent(pdu.source_addr) + ' destination_addr=' +
                encodeURIComponent(pdu.destination_addr) + ' short_message=' +
                encodeURIComponent(messageText(pdu)) + ' tlvs=' + deliverTlvs(pdu.raw));
          step();
        };
        if (delivered.length > 0) {
          show();
          break;
        }
        const timer = setTimeout(() => {
          out('deliver timeout');
          finish(2);
        }, WAIT_MS * 2);
        onDeliver = () => {
          clearTimeout(timer);
          onDeliver = null;
          show();
        };
        break;
      }
      case 'quiet': {
        const ms = Number(parts[1]);
        setTimeout(() => {
          out('quiet delivered=' + delivered.length);
          delivered.length = 0;
          step();
        }, ms);
        break;
      }
      case 'delivers': {
        const count = Number(parts[1]);
        let shown = 0;
        const drain = () => {
          while (delivered.length > 0 && shown < count) {
            const pdu = delivered.shift();
            shown++;
            out('deliver_sm esm_class=' + pdu.esm_class + ' registered_delivery=' +
                pdu.registered_delivery + ' data_coding=' + pdu.data_coding + ' source_addr=' +
                encodeURIComponent(pdu.source_addr) + ' destination_addr=' +
                encodeURIComponent(pdu.destination_addr) + ' short_message=' +
                encodeURIComponent(messageText(pdu)) + ' tlvs=' + deliverTlvs(pdu.raw));
          }
          return shown === count;
        };
        if (drain()) {
          step();
          break;
        }
        const timer = setTimeout(() => {
          out('delivers timeout after ' + shown);
          finish(2);
        }, Number(parts[2] || 60) * 1000);
        onDeliver = () => {
          if (!drain()) return;
          clearTimeout(timer);
          onDeliver = null;
          step();
        };
        break;
      }
      case 'enquire':
        request('enquire_link', {}, (pdu) => {
          report(pdu, []);
          step();
        });
        break;
      case 'unbind':
        expectClose = true;  // the gateway may close right after its unbind_resp
        request('unbind', {}, (pdu) => {
          report(pdu, []);
          step();
        });
        break;
      case 'closed': {
        expectClose = true;
        if (closed) {
          out('closed yes');
          step();
          break;
        }
        const timer = setTimeout(() => {
          onClose = null;
          out('closed no');
          step();
        }, WAIT_MS);
        onClose = () => {
          clearTimeout(timer);
          onClose = null;
          out('closed yes');
          step();
        };
        break;
      }
      default:
        out('error unknown step ' + parts[0]);
        finish(1);
    }
  }

  session.on(tls ? 'secureConnect' : 'connect', step);
}
