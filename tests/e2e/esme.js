// A scripted ESME for the end-to-end tests: an SMPP client built on the independent `smpp` npm
// package, run as `node esme.js PORT STEP...` against kivd on 127.0.0.1:PORT. It runs the steps in
// order on one session and prints one line per step on stdout, "<pdu> status=<n> <field>=<value>..."
// for a response, so the test program that started it can check what the gateway answered.
//
// Steps:
//   bind:MODE:VERSION        MODE transmitter, receiver or transceiver; VERSION 33, 34 or 50
//   submit:SRC:DST:TEXT:RD   submit_sm; RD is registered_delivery in decimal; TEXT is URI-encoded
//   enquire                  enquire_link
//   unbind                   unbind
//   closed                   waits for the gateway to close the connection: "closed yes" or "closed no"
//
// Every wait is bounded: a response that does not come within WAIT_MS prints "<step> timeout" and
// ends the run with exit status 2; a connection that fails or drops before the last step ends it
// with "error ..." and exit status 3.
'use strict';

const smpp = require('smpp');

const WAIT_MS = 10000;
const port = Number(process.argv[2]);
const steps = process.argv.slice(3);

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
  const session = smpp.connect({host: '127.0.0.1', port: port});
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
          system_id: 'esme',
          password: 'secret',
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
        request('submit_sm', params, (pdu) => {
          report(pdu, ['message_id']);
          step();
        });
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

  session.on('connect', step);
}
