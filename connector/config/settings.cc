// The staging of a configuration run: a section is read into a fresh, unregistered connector,
// and only a section read without failure hands its settings to the registered connector, in
// one swap under that connector's flag lock (the log levels under its log lock). Instance
// threads thus see the old settings or the new ones, never a half-read section, and a section
// that fails leaves the previous settings in force.
//
// What stays with the registered connector: its identity, locks, instances, queue, sessions,
// counters and run-time state (hold, forced closed), and what is fixed at creation (protocol,
// variant, type, driver hooks, CSM; for an incoming connector its listening address). Every
// other field is a setting. The account set is both: the object stays, since sessions hold its
// accounts across the swap, and it takes the section's accounts (accessuserholder_take).
//
// The old settings end in the staging object, which goes on the retired list: instance threads
// may still hold pointers into them (a routing list, a URL), so they are freed only at the start
// of the next run, after the instances were paused for it. The retired list belongs to the
// configuration thread.
#include <utility>
#include <vector>

#include "connector/core/connector_int.h"
#include "connector/core/core.h"
#include "connector/core/flags.h"

namespace {

std::vector<connector_t *> retired;  // configuration thread only

// Bits of the flag words that belong to the registered connector, not to a section.
constexpr int kKeptFlags = CONNECTOR_FLAG_HOLD;
constexpr int kKeptFlags2 = CONNECTOR_FLAG2_FORCED_CLOSED;
constexpr int kKeptFlags3 = CONNECTOR_FLAG3_CSM;

// Records with inline storage move by value and then point at their own storage again.
void swap_vbuf(vbuf_t *a, vbuf_t *b) {
  bool a_inline = a->ptr == a->abuf, b_inline = b->ptr == b->abuf;
  std::swap(*a, *b);
  if (a_inline) b->ptr = b->abuf;
  if (b_inline) a->ptr = a->abuf;
}

void swap_pbuf(pbuf_t *a, pbuf_t *b) {
  bool a_inline = a->ptr == a->local_array, b_inline = b->ptr == b->local_array;
  std::swap(*a, *b);
  if (a_inline) b->ptr = b->local_array;
  if (b_inline) a->ptr = a->local_array;
}

void swap_oh(ozm_oh_t *a, ozm_oh_t *b) {
  swap_pbuf(&a->options, &b->options);
  std::swap(a->flags, b->flags);
}

// ---- the settings fields, by type ----

int connector_t::*const int_settings[] = {
    &connector_t::conntype,          &connector_t::default_vp,
    &connector_t::delayfirstmessage, &connector_t::destport_in,
    &connector_t::dlrminmatchlength, &connector_t::dlr_text_format,
    &connector_t::error_limit_interval, &connector_t::error_limit_maxcount,
    &connector_t::first_trn,         &connector_t::force_charcode,
    &connector_t::force_dcs,         &connector_t::force_vp,
    &connector_t::idletimeout,       &connector_t::instances,
    &connector_t::interfaceversion,  &connector_t::keepalive,
    &connector_t::logdb_mask,        &connector_t::logmessage,
    &connector_t::longmessage,       &connector_t::maxfailedconnects,
    &connector_t::maxfailedsleep,    &connector_t::maxmessagelength,
    &connector_t::messagelength,     &connector_t::messages_per_request,
    &connector_t::mms_charcode,      &connector_t::mode,
    &connector_t::modem_bps,         &connector_t::msgdelay,
    &connector_t::opsentexpires,     &connector_t::opsmaxexpired,
    &connector_t::opsmaxoutstanding, &connector_t::opsmaxpending,
    &connector_t::opsmaxpersession,  &connector_t::pollreceive,
    &connector_t::prefixlength,      &connector_t::qemaxtries,
    &connector_t::qpriority,         &connector_t::retrytime,
    &connector_t::simulate,          &connector_t::smpp_ussd_service_op,
    &connector_t::sourceport_in,     &connector_t::tls,
    &connector_t::ucp_default_nt,    &connector_t::waitbeforeconnect,
    &connector_t::waitdelay,         &connector_t::xauth,
    &connector_t::maxqueuesize,      &connector_t::maxqueuesize_soft,
    &connector_t::esmclass_clearmask, &connector_t::max_vp,
    &connector_t::force_dcs_text,    &connector_t::default_charcode_text_in,
    &connector_t::default_charcode_text_in_soft, &connector_t::default_charcode_text_out,
    &connector_t::replace_if_present, &connector_t::smpp_key_for_mnc,
    &connector_t::smpp_key_for_mcc,  &connector_t::smpp_key_for_mncmcc,
    &connector_t::smpp_key_for_msc,  &connector_t::smpp_key_for_imsi,
    &connector_t::dcs_for_latin1,    &connector_t::dcs_for_ia5,
    &connector_t::persistent_instances, &connector_t::maxconnectionsperip,
    &connector_t::firstrequesttimeout,
};

vbuf_t connector_t::*const text_settings[] = {
    &connector_t::addressrange,     &connector_t::authpassword,
    &connector_t::authusername,     &connector_t::dlr_failover,
    &connector_t::dynamic_dlr_route, &connector_t::failover,
    &connector_t::failover_all,     &connector_t::gsmstore,
    &connector_t::initstring,       &connector_t::interfaceversion_str,
    &connector_t::masqkey,          &connector_t::messageid_prefix,
    &connector_t::mimeboundary,     &connector_t::modem,
    &connector_t::parsemessage,     &connector_t::quotedsubject,
    &connector_t::redirect,         &connector_t::separator,
    &connector_t::tz,               &connector_t::vasid,
    &connector_t::vaspid,           &connector_t::waitfor,
    &connector_t::default_protocolid, &connector_t::force_protocolid,
    &connector_t::prompt,           &connector_t::route,
    &connector_t::note,             &connector_t::dbprofile_name,
    &connector_t::copy_to,          &connector_t::url_allowed_hosts,
};

// The listening address of an incoming connector is fixed; an outgoing one's is a setting.
vbuf_t connector_t::*const address_texts[] = {
    &connector_t::address, &connector_t::subaddress, &connector_t::url, &connector_t::urlhost,
};

// Owned (or registry-owned) objects that a section builds, swapped as pointers.
template <typename T>
void swap_field(connector_t *a, connector_t *b, T connector_t::*field) {
  std::swap(a->*field, b->*field);
}

void swap_pointers(connector_t *a, connector_t *b) {
  // The account set is not swapped: sessions hold its accounts across the reload (see
  // accessuserholder_take).
  accessuserholder_take(&a->auh, &b->auh);
  swap_field(a, b, &connector_t::aclblack);
  swap_field(a, b, &connector_t::aclwhite);
  swap_field(a, b, &connector_t::charges);
  swap_field(a, b, &connector_t::perlinfo);
  swap_field(a, b, &connector_t::localdomains);
  swap_field(a, b, &connector_t::replacements);
  swap_field(a, b, &connector_t::replacements_in);
  swap_field(a, b, &connector_t::replacements_source);
  swap_field(a, b, &connector_t::replacements_source_in);
  swap_field(a, b, &connector_t::retryscheme);
  swap_field(a, b, &connector_t::mapping);
  swap_field(a, b, &connector_t::aah);
  swap_field(a, b, &connector_t::localips);
  swap_field(a, b, &connector_t::plugins);
  swap_field(a, b, &connector_t::satpool_lookup);
  swap_field(a, b, &connector_t::satpool_lookup_in);
  swap_field(a, b, &connector_t::urlhandlers);
  swap_field(a, b, &connector_t::wap_regexp_in);
  swap_field(a, b, &connector_t::wap_regexp_in_utf8);
  swap_field(a, b, &connector_t::regexp_destaddr);
  swap_field(a, b, &connector_t::regexp_destaddr_in);
  swap_field(a, b, &connector_t::regexp_keyword);
  swap_field(a, b, &connector_t::regexp_message);
  swap_field(a, b, &connector_t::regexp_sourceaddr);
  swap_field(a, b, &connector_t::regexp_sourceaddr_in);
  swap_field(a, b, &connector_t::protodriver);
  swap_field(a, b, &connector_t::proxies);
  swap_field(a, b, &connector_t::routelist);
  swap_field(a, b, &connector_t::redirect_routelist);
  swap_field(a, b, &connector_t::satpool_create);
  swap_field(a, b, &connector_t::satpool_create_in);
  swap_field(a, b, &connector_t::sslinfo);
  swap_field(a, b, &connector_t::throttle);
  swap_field(a, b, &connector_t::throttle_in);
  swap_field(a, b, &connector_t::throttle_out);
  swap_field(a, b, &connector_t::dllconfig);
  swap_field(a, b, &connector_t::dllhandle);
  swap_field(a, b, &connector_t::errorcode_map);
  swap_field(a, b, &connector_t::merr_to_mers_map);
  swap_field(a, b, &connector_t::smpp_nec_to_ucp_rsn_merr_map);
  swap_field(a, b, &connector_t::smpp_to_ucp_ec_map);
  swap_field(a, b, &connector_t::ucp_to_smpp_map);
  swap_field(a, b, &connector_t::valid_destaddr_in);
  swap_field(a, b, &connector_t::flood_filter);
  swap_field(a, b, &connector_t::rotate_params);
}

void swap_scalars(connector_t *a, connector_t *b) {
  for (auto field : int_settings) std::swap(a->*field, b->*field);
  swap_field(a, b, &connector_t::default_msgtype);
  swap_field(a, b, &connector_t::billing_prefix);
  swap_field(a, b, &connector_t::default_dlr_in);
  swap_field(a, b, &connector_t::default_dlr_out);
  swap_field(a, b, &connector_t::dlr_expires_status);
  swap_field(a, b, &connector_t::dlr_idstrip);
  swap_field(a, b, &connector_t::force_dlr_in);
  swap_field(a, b, &connector_t::force_dlr_out);
  swap_field(a, b, &connector_t::smscop);
  swap_field(a, b, &connector_t::refreshat);
  swap_field(a, b, &connector_t::longmode);
  swap_field(a, b, &connector_t::supported_output_encodings);
  std::swap(a->tonnpi_values, b->tonnpi_values);
}

void swap_addressinfo(connector_t *a, connector_t *b) {
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++)
      for (int k = 0; k < 2; k++) {
        typed_address_t &x = a->addressinfo[i][j][k], &y = b->addressinfo[i][j][k];
        std::swap(x.ton, y.ton);
        std::swap(x.npi, y.npi);
        swap_vbuf(&x.address, &y.address);
      }
}

}  // namespace

connector_t *connector_staging_create(const char *name, connector_t *live) {
  connector_t *c = connector_create(name);
  if (live == nullptr) return c;
  c->protocol = live->protocol;
  c->subprotocol = live->subprotocol;
  c->type = live->type;
  c->func_keepalive = live->func_keepalive;
  c->func_login = live->func_login;
  c->func_logout = live->func_logout;
  c->func_pollreceive = live->func_pollreceive;
  c->func_readoperation = live->func_readoperation;
  c->func_send = live->func_send;
  c->func_clear_trn = live->func_clear_trn;
  c->func_trninfo_free = live->func_trninfo_free;
  c->func_trninfo_init = live->func_trninfo_init;
  c->func_update_id = live->func_update_id;
  c->func_update_retries = live->func_update_retries;
  c->func_ct_init = live->func_ct_init;
  c->func_ct_reset = live->func_ct_reset;
  c->func_ct_read_some = live->func_ct_read_some;
  c->func_ct_cleanup = live->func_ct_cleanup;
  c->read_frame_limit = live->read_frame_limit;
  c->bind_required = live->bind_required;
  mutex_lock(live->flaglock);
  c->flags = live->flags & kKeptFlags;
  c->flags2 = live->flags2 & kKeptFlags2;
  // The TLS marks of an SMTP port belong to the address: an incoming connector keeps its
  // address, an outgoing one reads it again (and the marks with it).
  int tls_marks = live->type == 1 ? CONNECTOR_FLAG3_IMPLICIT_TLS | CONNECTOR_FLAG3_STARTTLS : 0;
  c->flags3 = live->flags3 & (kKeptFlags3 | tls_marks);
  mutex_unlock(live->flaglock);
  return c;
}

void connector_staging_keep_address(connector_t *staged, const connector_t *live) {
  if (staged == nullptr || live == nullptr) return;
  for (auto field : address_texts) {
    vbuf_init(&(staged->*field));
    vbuf_appendbuf(&(staged->*field), &(live->*field));
  }
}

void connector_settings_take(connector_t *live, connector_t *staged) {
  if (live == nullptr || staged == nullptr || live == staged) return;
  bool keep_address = live->type == 1;
  mutex_lock(live->flaglock);
  if (live->type == 0) live->type = staged->type;  // created without a type: it gets one once
  int flags = (staged->flags & ~kKeptFlags) | (live->flags & kKeptFlags);
  int flags2 = (staged->flags2 & ~(kKeptFlags2 | CONNECTOR_FLAG2_REMOVED)) |
               (live->flags2 & kKeptFlags2);
  int flags3 = (staged->flags3 & ~kKeptFlags3) | (live->flags3 & kKeptFlags3);
  staged->flags = live->flags;
  staged->flags2 = live->flags2;
  staged->flags3 = live->flags3;
  // Atomic stores: connector_peekflags reads a live word without the lock.
  __atomic_store_n(&live->flags, flags, __ATOMIC_RELAXED);
  __atomic_store_n(&live->flags2, flags2, __ATOMIC_RELAXED);
  __atomic_store_n(&live->flags3, flags3, __ATOMIC_RELAXED);
  swap_scalars(live, staged);
  swap_pointers(live, staged);
  for (auto field : text_settings) swap_vbuf(&(live->*field), &(staged->*field));
  if (!keep_address) {
    for (auto field : address_texts) swap_vbuf(&(live->*field), &(staged->*field));
    std::swap(live->full_url, staged->full_url);
  } else if (live->full_url != nullptr && live->sslinfo != nullptr) {
    live->full_url->ssl = 1;
  }
  swap_addressinfo(live, staged);
  swap_oh(&live->oh_default, &staged->oh_default);
  swap_oh(&live->oh_forced, &staged->oh_forced);
  for (int i = 0; i < NOTIFIER_TYPE_COUNT; i++)
    swap_pbuf(&live->notifiers.lists[i], &staged->notifiers.lists[i]);
  mutex_unlock(live->flaglock);
  int old_level = live->loglevel, old_dlr_level = live->dlr_loglevel;
  connector_set_loglevels(live, staged->loglevel, staged->dlr_loglevel);
  staged->loglevel = old_level;
  staged->dlr_loglevel = old_dlr_level;
}

void connector_retire(connector_t *staged) {
  if (staged != nullptr) retired.push_back(staged);
}

void connector_retired_free(void) {
  for (connector_t *c : retired) connector_free(c);
  retired.clear();
}

int connector_retired_count(void) { return (int)retired.size(); }
