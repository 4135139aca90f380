// A scripted SMSC for the end-to-end tests: an SMPP server built on the independent `smpp` npm
// package, run as `node smsc.js PORT OPTION...` on 127.0.0.1:PORT for kivd's outgoing SMPP
// connector to bind to. It answers binds, submits, enquire_links and unbinds as the options say and
// prints one line per event on stdout, "<event> <field>=<value>...", values URI-encoded, so the
// test program that started it can check what kivd sent.
//
// Options:
//   ids:A,B,...          message_ids of the submit_sm_resp 0 answers, in order; then counting up
//                        from 1 in decimal (also without this option)
//   status:S,S,...       the first submits answered with these statuses (0x58, 20 ...), then 0
//   delay:MS             every submit is answered MS milliseconds after it was read
//   drop:K               the first connection is cut right after its K-th submit_sm is read; the
//                        submits not answered by then never are
//   receipts:STAT,...    after each submit answered 0 a receipt for it (deliver_sm, esm_class 0x04,
//                        text "id:... stat:STAT ...", TLVs receipted_message_id and message_state);
//                        the words are used in turn (DELIVRD, UNDELIV, ...)
//   receiptids:A,B,...   the ids the receipts name (text and receipted_message_id), in order;
//                        then the id of the submit they report on (also without this option)
//   holdreceipts:N       receipts wait until N of them are due, then go out newest first
//   early:MS             (with receipts) each submit's receipt is sent when the submit is read and
//                        its submit_sm_resp MS milliseconds later
//   earlydrop            (with early) the first connection is cut MS milliseconds after its first
//                        receipt, before that submit is answered; its id is given again to the
//                        next submit, answered at once and followed by its receipt
//   stray:ID             once the first receiver or transceiver bind is answered, one DELIVRD
//                        receipt for the message_id ID (which no submit was given)
//   deliver:SRC:DST:TEXT once the first receiver or transceiver bind is answered, one plain
//                        deliver_sm (once per run)
//   tls:CERT:KEY         listen with TLS, the certificate and key in PEM files
//   record:FILE          every submit answered 0 is appended to FILE as "ID SOURCE DEST", so a
//                        later run can send its receipts (receipts withheld in this run)
//   replay:FILE:STAT     once the first receiver or transceiver bind is answered, a receipt with
//                        STAT for every line of FILE (as record writes them), in order
//   life:SECS            exit after SECS seconds (60 by default): every run is bounded; 0 runs
//                        until the SMSC is stopped (SIGTERM or SIGINT), as `make run` starts it
//   strict               refuse (status 0x02, ESME_RINVCMDLEN) a bind whose system_id, password,
//                        system_type or address_range is longer than SMPP allows (15, 8, 12 and 40
//                        characters): the check of an SMSC that holds to the field sizes
//   echo:NUMBER          a submit to NUMBER that is answered 0 is sent back as a plain deliver_sm
//                        from NUMBER to the submit's source with the same text, as an echo service
//                        on a mobile network would answer it (such a submit gets no receipt: the
//                        echo is its answer)
//   print                instead of the event lines, one line for a person per thing that happens
//                        ("smsc: message 1 from 1000 to 4915100000: Hello ..."), for a terminal
//
// Events:
//   listening port=P
//   bind conn=C command=... system_id=... password=... system_type=... interface_version=HH
//        [refused=S]  (strict: the bind answered with status S)
//   submit conn=C n=N outstanding=K t=MS source_addr=... destination_addr=... short_message=...
//          data_coding=... registered_delivery=... esm_class=...  (outstanding counts this one)
//   submit_resp conn=C n=N status=S message_id=... t=MS
//   deliver_sm_resp conn=C kind=receipt|plain|echo status=S message_id=... t=MS
//   stray conn=C message_id=ID t=MS  (the stray receipt is sent)
//   enquire_link conn=C | unbind conn=C t=MS | drop conn=C unanswered=U | close conn=C t=MS
'use strict';

const fs = require('fs');
const smpp = require('smpp');

const started = Date.now();
const port = Number(process.argv[2]);
const options = {ids: [], statuses: [], delay: 0, drop: 0, receipts: [], deliver: null, tls: null,
                 life: 60, record: null, replay: null, strict: false, echo: null, print: false};

// An event line (in print mode only the error lines).
function out(line) {
  if (!options.print || line.startsWith('error ')) process.stdout.write(line + '\n');
}

// A line for a person (print mode only).
function say(line) {
  if (options.print) process.stdout.write('smsc: ' + line + '\n');
}

function finish(code) {
  process.stdout.write('', () => process.exit(code));
}

// The receiptids and holdreceipts options.
const receiptIds = [];
let holdReceipts = 0;
// The early, earlydrop and stray options.
let early = -1;
let earlyDrop = false;
let stray = null;

function enc(v) {
  return v === undefined || v === null ? 'none' : encodeURIComponent(String(v));
}

function since() {
  return Date.now() - started;
}

for (const arg of process.argv.slice(3)) {
  const at = arg.indexOf(':');
  const name = at < 0 ? arg : arg.slice(0, at);
  const value = at < 0 ? '' : arg.slice(at + 1);
  switch (name) {
    case 'ids': options.ids = value.split(','); break;
    case 'status': options.statuses = value.split(',').map(Number); break;
    case 'delay': options.delay = Number(value); break;
    case 'drop': options.drop = Number(value); break;
    case 'receipts': options.receipts = value.split(','); break;
    case 'receiptids': receiptIds.push(...value.split(',')); break;
    case 'holdreceipts': holdReceipts = Number(value); break;
    case 'early': early = Number(value); break;
    case 'earlydrop': earlyDrop = true; break;
    case 'stray': stray = value; break;
    case 'deliver': options.deliver = value.split(':').map(decodeURIComponent); break;
    case 'tls': {
      const [cert, key] = value.split(':');
      options.tls = {cert: fs.readFileSync(cert), key: fs.readFileSync(key)};
      break;
    }
    case 'life': options.life = Number(value); break;
    case 'strict': options.strict = true; break;
    case 'echo': options.echo = value; break;
    case 'print': options.print = true; break;
    case 'record': options.record = value; break;
    case 'replay': {
      const cut = value.lastIndexOf(':');
      options.replay = {file: value.slice(0, cut), stat: value.slice(cut + 1)};
      break;
    }
    default:
      out('error unknown option ' + arg);
      finish(1);
  }
}

// The receipt dates: 17 Dec 2026 14:05 and 14:10 (local time).
const SUBMIT_DATE = '2612171405';
const DONE_DATE = '2612171410';
const MESSAGE_STATE = {DELIVRD: 2, EXPIRED: 3, DELETED: 4, UNDELIV: 5, ACCEPTD: 6, REJECTD: 8};

// strict: the C-Octet String fields of a bind and their longest texts (the size less the NUL).
const BIND_FIELD_LIMITS = {system_id: 15, password: 8, system_type: 12, address_range: 40};
const STRICT_REFUSAL = 0x02;

// The first field of a bind past its limit, told for a person ("password is 9 characters, ..."),
// or null.
function oversizedBindField(pdu) {
  for (const [field, most] of Object.entries(BIND_FIELD_LIMITS)) {
    const value = pdu[field] === undefined || pdu[field] === null ? '' : String(pdu[field]);
    if (value.length > most)
      return field + ' is ' + value.length + ' characters, SMPP allows ' + most;
  }
  return null;
}

let connections = 0;
let submits = 0;  // over all connections
let nextId = 1;
let receiptsSent = 0;
let dropped = false;
let reissue = null;  // earlydrop: the id of the receipt whose submit went unanswered

function messageId() {
  if (reissue !== null) {
    const id = reissue;
    reissue = null;
    return id;
  }
  const listed = options.ids.shift();
  return listed !== undefined ? listed : String(nextId++);
}

function text(pdu) {
  const sm = pdu.short_message;
  if (sm && sm.message !== undefined) return sm.message;
  if (Buffer.isBuffer(sm) && sm.length > 0) return sm.toString('latin1');
  const payload = pdu.message_payload;
  if (payload && payload.message !== undefined) return payload.message;
  if (Buffer.isBuffer(payload)) return payload.toString('latin1');
  return '';
}

function serve(session) {
  const conn = ++connections;
  let outstanding = 0;
  let gone = false;
  const heldReceipts = [];
  say('connection ' + conn + ' opened');

  session.on('error', () => {});
  session.on('close', () => {
    gone = true;
    out('close conn=' + conn + ' t=' + since());
    say('connection ' + conn + ' closed');
  });

  function bind(pdu) {
    const tooLong = options.strict ? oversizedBindField(pdu) : null;
    out('bind conn=' + conn + ' command=' + pdu.command + ' system_id=' + enc(pdu.system_id) +
        ' password=' + enc(pdu.password) + ' system_type=' + enc(pdu.system_type) +
        ' interface_version=' + pdu.interface_version.toString(16) +
        (tooLong ? ' refused=' + STRICT_REFUSAL : ''));
    if (tooLong) {
      say(pdu.command + ' of `' + pdu.system_id + '\' refused with status 0x' +
          STRICT_REFUSAL.toString(16).padStart(2, '0') + ': its ' + tooLong);
      session.send(pdu.response({command_status: STRICT_REFUSAL}));
      return;
    }
    say(pdu.command + ' of `' + pdu.system_id + '\' (SMPP ' +
        (pdu.interface_version >> 4) + '.' + (pdu.interface_version & 15) + ') accepted');
    session.send(pdu.response({system_id: 'smsc'}));
    if (options.replay && pdu.command !== 'bind_transmitter') {
      const {file, stat} = options.replay;
      options.replay = null;
      for (const line of fs.readFileSync(file, 'latin1').split('\n')) {
        const [id, source, dest] = line.split(' ');
        if (!id) continue;
        options.receipts = [stat];
        receiptsSent = 0;
        receipt({source_addr: source, destination_addr: dest, short_message: ''}, id);
      }
    }
    if (options.deliver && pdu.command !== 'bind_transmitter') {
      const [src, dst, body] = options.deliver;
      options.deliver = null;
      session.deliver_sm({source_addr: src, destination_addr: dst, short_message: body},
                         (resp) => report(resp, 'plain'));
    }
    if (stray !== null && pdu.command !== 'bind_transmitter') {
      const id = stray;
      stray = null;
      out('stray conn=' + conn + ' message_id=' + enc(id) + ' t=' + since());
      session.deliver_sm({
        source_addr: '4915100000000',
        destination_addr: '4917000000000',
        esm_class: 0x04,
        data_coding: 0,
        short_message: 'id:' + id + ' sub:001 dlvrd:001 submit date:' + SUBMIT_DATE +
                       ' done date:' + DONE_DATE + ' stat:DELIVRD err:000 text:',
        receipted_message_id: id,
        message_state: MESSAGE_STATE.DELIVRD,
      }, (resp) => report(resp, 'receipt'));
    }
  }
  session.on('bind_transmitter', bind);
  session.on('bind_receiver', bind);
  session.on('bind_transceiver', bind);

  function report(resp, kind) {
    out('deliver_sm_resp conn=' + conn + ' kind=' + kind + ' status=' + resp.command_status +
        ' message_id=' + enc(resp.message_id) + ' t=' + since());
    say('the ' + (kind === 'receipt' ? 'receipt' : 'message') + ' was answered with status ' +
        resp.command_status + (resp.command_status === 0 ? ' (taken)' : ''));
  }

  // echo: the text of a submit to the echo number comes back from that number.
  function echo(submit) {
    say('echo from ' + submit.destination_addr + ' to ' + submit.source_addr + ': ' + text(submit));
    session.deliver_sm({
      source_addr: submit.destination_addr,
      destination_addr: submit.source_addr,
      short_message: text(submit),
    }, (resp) => report(resp, 'echo'));
  }

  function receipt(submit, submitId) {
    const stat = options.receipts[receiptsSent++ % options.receipts.length];
    const listed = receiptIds.shift();
    const id = listed !== undefined ? listed : submitId;
    const body = 'id:' + id + ' sub:001 dlvrd:' + (stat === 'DELIVRD' ? '001' : '000') +
                 ' submit date:' + SUBMIT_DATE + ' done date:' + DONE_DATE + ' stat:' + stat +
                 ' err:000 text:' + text(submit).replace(/[^\x20-\x7e]/g, '.').slice(0, 20);
    const send = () => {
      say('receipt ' + stat + ' for message_id ' + id + ' sent');
      session.deliver_sm({
        source_addr: submit.destination_addr,
        destination_addr: submit.source_addr,
        esm_class: 0x04,
        data_coding: 0,
        short_message: body,
        receipted_message_id: id,
        message_state: MESSAGE_STATE[stat] || 7,
      }, (resp) => report(resp, 'receipt'));
    };
    if (holdReceipts <= 0) return send();
    heldReceipts.push(send);
    if (heldReceipts.length >= holdReceipts)
      while (heldReceipts.length > 0) heldReceipts.pop()();
  }

  function answer(pdu, n, given) {
    if (gone) return;
    outstanding--;
    const status = given !== undefined ? 0
                   : options.statuses.length > 0 ? options.statuses.shift() : 0;
    const id = given !== undefined ? given : status === 0 ? messageId() : '';
    out('submit_resp conn=' + conn + ' n=' + n + ' status=' + status + ' message_id=' + enc(id) +
        ' t=' + since());
    say(status === 0 ? 'message ' + n + ' accepted as message_id ' + id
                     : 'message ' + n + ' refused with status ' + status);
    session.send(pdu.response(status === 0 ? {command_status: 0, message_id: id}
                                            : {command_status: status}));
    if (status === 0 && options.record)
      fs.appendFileSync(options.record, id + ' ' + pdu.source_addr + ' ' + pdu.destination_addr +
                        '\n');
    const echoed = status === 0 && options.echo !== null && pdu.destination_addr === options.echo;
    if (given === undefined && status === 0 && options.receipts.length > 0 && !echoed)
      receipt(pdu, id);
    if (echoed) echo(pdu);
  }

  // early: the receipt goes first, the answer with the same id later (or never: earlydrop).
  function answerLate(pdu, n) {
    const id = messageId();
    receipt(pdu, id);
    if (earlyDrop && !dropped) {
      dropped = true;
      reissue = id;
      setTimeout(() => {
        gone = true;
        out('drop conn=' + conn + ' unanswered=' + outstanding);
        session.destroy();
      }, early);
      return;
    }
    setTimeout(() => answer(pdu, n, id), early);
  }

  session.on('submit_sm', (pdu) => {
    const n = ++submits;
    outstanding++;
    out('submit conn=' + conn + ' n=' + n + ' outstanding=' + outstanding + ' t=' + since() +
        ' source_addr=' + enc(pdu.source_addr) + ' destination_addr=' +
        enc(pdu.destination_addr) + ' short_message=' + enc(text(pdu)) + ' data_coding=' +
        pdu.data_coding + ' registered_delivery=' + pdu.registered_delivery + ' esm_class=' +
        pdu.esm_class);
    say('message ' + n + ' from ' + pdu.source_addr + ' to ' + pdu.destination_addr + ': ' +
        text(pdu) + (pdu.registered_delivery & 3 ? '  (receipt requested)' : ''));
    if (options.drop > 0 && !dropped && n === options.drop) {
      dropped = true;
      gone = true;
      out('drop conn=' + conn + ' unanswered=' + outstanding);
      session.destroy();
      return;
    }
    if (early >= 0 && options.receipts.length > 0 && (!dropped || !earlyDrop))
      answerLate(pdu, n);
    else if (options.delay > 0) setTimeout(() => answer(pdu, n), options.delay);
    else answer(pdu, n);
  });
  session.on('enquire_link', (pdu) => {
    out('enquire_link conn=' + conn);
    session.send(pdu.response());
  });
  session.on('unbind', (pdu) => {
    out('unbind conn=' + conn + ' t=' + since());
    say('unbind on connection ' + conn);
    session.send(pdu.response());
  });
}

if (!(port > 0)) {
  out('error usage: node smsc.js PORT OPTION...');
  finish(1);
} else {
  const server = options.tls ? smpp.createServer(options.tls, serve) : smpp.createServer(serve);
  server.on('error', (e) => {
    out('error ' + e.message);
    finish(3);
  });
  server.listen(port, '127.0.0.1', () => {
    out('listening port=' + port);
    say('test SMSC listening on 127.0.0.1:' + port +
        (options.receipts.length > 0 ? ', a receipt ' + options.receipts.join('/') +
                                       ' for every message accepted' : '') +
        (options.echo !== null ? ', echo service on ' + options.echo : ''));
  });
  if (options.life > 0) setTimeout(() => finish(0), options.life * 1000);
  process.on('SIGTERM', () => finish(0));
  if (options.life === 0) process.on('SIGINT', () => finish(0));
}
