/*
 * Turns the service's session answer into the StsSession that the storage commands use.
 * fetch_sts_session asks for it, read_sts_answer decodes it into a wire record, and
 * session_from_wire settles which credentials count and whether they are complete. The decoders
 * accept objects and positional arrays and leave missing flat credentials as empty optionals, so
 * that the judgement is made in one place. No state is kept between calls.
 */
#include "storage/sts.hpp"

#include <array>
#include <string_view>

#include "text.hpp"

namespace vlx::api {

using storage::StsSessionWire;
using storage::StsWireCreds;

// The array form is read by position in the order the struct declares its fields, so the two
// orders must stay in step. Three elements are enough, because only the expiration may be left
// off.
ReadResult<StsWireCreds> Decoder<StsWireCreds>::decode(const JsonIn& in) {
  StsWireCreds out;
  if (in.value.is_array()) {
    constexpr std::size_t kFields = 4;
    const std::size_t n = in.value.size();
    if (n > kFields) return tl::unexpected(array_too_long(n));
    if (n < 3) return tl::unexpected(array_too_short(n, "StsWireCreds", kFields));
    VLX_READ(out.access_key_id, api::decode<std::string>(in.element(0)));
    VLX_READ(out.secret_access_key, api::decode<std::string>(in.element(1)));
    VLX_READ(out.session_token, api::decode<std::string>(in.element(2)));
    VLX_READ(out.expiration, optional_element<std::string>(in, 3));
    return out;
  }
  auto f = Fields::of(in, "StsWireCreds");
  if (!f) return tl::unexpected(std::move(f.error()));
  VLX_READ(out.access_key_id, f->required<std::string>({"access_key_id", "accessKeyId"}));
  VLX_READ(out.secret_access_key, f->required<std::string>({"secret_access_key", "secretAccessKey"}));
  VLX_READ(out.session_token, f->required<std::string>({"session_token", "sessionToken"}));
  VLX_READ(out.expiration, f->optional<std::string>({"expiration"}));
  return out;
}

ReadResult<StsSessionWire> Decoder<StsSessionWire>::decode(const JsonIn& in) {
  StsSessionWire out;
  if (in.value.is_array()) {
    constexpr std::size_t kFields = 9;
    const std::size_t n = in.value.size();
    if (n > kFields) return tl::unexpected(array_too_long(n));
    // Everything up to the prefix must be there; accelerate and expiration may be left off the end.
    if (n < 7) return tl::unexpected(array_too_short(n, "StsSessionWire", kFields));
    // The first four slots must be present even when they carry no value, since region, bucket and
    // prefix are found by their positions 4, 5 and 6.
    VLX_READ(out.credentials, optional_element<StsWireCreds>(in, 0));
    VLX_READ(out.access_key_id, optional_element<std::string>(in, 1));
    VLX_READ(out.secret_access_key, optional_element<std::string>(in, 2));
    VLX_READ(out.session_token, optional_element<std::string>(in, 3));
    VLX_READ(out.region, api::decode<std::string>(in.element(4)));
    VLX_READ(out.bucket, api::decode<std::string>(in.element(5)));
    VLX_READ(out.prefix, api::decode<std::string>(in.element(6)));
    // element(7) is read directly, so the length is tested first. With 7 elements accelerate keeps
    // its default of false; with 8 it is read and only the expiration is absent.
    if (n > 7) VLX_READ(out.accelerate, api::decode<bool>(in.element(7)));
    VLX_READ(out.expiration, optional_element<std::string>(in, 8));
    return out;
  }
  auto f = Fields::of(in, "StsSessionWire");
  if (!f) return tl::unexpected(std::move(f.error()));
  // None of the credential members is required at this point, because either form may be used;
  // session_from_wire reports what is lacking.
  VLX_READ(out.credentials, f->optional<StsWireCreds>({"credentials"}));
  VLX_READ(out.access_key_id, f->optional<std::string>({"access_key_id", "accessKeyId"}));
  VLX_READ(out.secret_access_key, f->optional<std::string>({"secret_access_key", "secretAccessKey"}));
  VLX_READ(out.session_token, f->optional<std::string>({"session_token", "sessionToken"}));
  VLX_READ(out.region, f->required<std::string>({"region"}));
  VLX_READ(out.bucket, f->required<std::string>({"bucket"}));
  VLX_READ(out.prefix, f->required<std::string>({"prefix"}));
  auto accelerate = f->find({"accelerate", "useAccelerateEndpoint", "use_accelerate_endpoint"});
  if (!accelerate) return tl::unexpected(std::move(accelerate.error()));
  // The outer result has already been checked for an error; the inner value is empty when none of
  // the three names occurs, and accelerate then stays false.
  if (*accelerate) VLX_READ(out.accelerate, api::decode<bool>(**accelerate));
  VLX_READ(out.expiration, f->optional<std::string>({"expiration"}));
  return out;
}

}  // namespace vlx::api

namespace vlx::storage {

// Takes the record by value so that its strings can be moved out.
Result<StsSession> session_from_wire(StsSessionWire wire) {
  StsSession out;
  // Nested credentials win as a set: when they are present the flat key, secret and token are not
  // looked at, so values from the two forms are never mixed.
  if (wire.credentials) {
    out.access_key_id = std::move(wire.credentials->access_key_id);
    out.secret_access_key = std::move(wire.credentials->secret_access_key);
    out.session_token = std::move(wire.credentials->session_token);
    // The expiration is the one value that may come from outside the nested object, when the
    // object gives none itself.
    out.expiration = wire.credentials->expiration ? std::move(wire.credentials->expiration) : std::move(wire.expiration);
  } else {
    // The access key is tested first, and its absence is reported as having neither form of
    // credentials; the two tests below then name the single flat member that is missing.
    if (!wire.access_key_id) {
      return fail("StsSession: missing credentials (neither nested `credentials` nor flat `accessKeyId`)");
    }
    if (!wire.secret_access_key) return fail("StsSession: missing `secretAccessKey`");
    if (!wire.session_token) return fail("StsSession: missing `sessionToken`");
    out.access_key_id = std::move(*wire.access_key_id);
    out.secret_access_key = std::move(*wire.secret_access_key);
    out.session_token = std::move(*wire.session_token);
    out.expiration = std::move(wire.expiration);
  }
  // An empty (or blank) token would go out as an empty signed x-amz-security-token header, which storage refuses
  // with an opaque signature error; it is as unusable as no token at all, and is refused the same way here.
  if (trim_ascii(out.session_token).empty()) return fail("StsSession: missing `sessionToken`");
  out.region = std::move(wire.region);
  out.bucket = std::move(wire.bucket);
  out.prefix = std::move(wire.prefix);
  out.accelerate = wire.accelerate;
  return out;
}

// Decoding errors are passed on as they are, while a record that decodes but lacks usable
// credentials gets the shape-mismatch context added.
api::ApiResult<StsSession> read_sts_answer(const api::ApiResponse& answer) {
  auto wire = api::decode_data_answer<StsSessionWire>(answer);
  if (!wire) return api::api_fail(std::move(wire.error()));
  auto session = session_from_wire(std::move(*wire));
  if (!session) return api::api_fail(std::move(session.error()).context("API response shape mismatch"));
  return std::move(*session);
}

// The client is held by reference across the wait, so it must outlive the task. The storage
// commands meet this by taking their client by value, which keeps it in their own coroutine frame.
Task<api::ApiResult<StsSession>> fetch_sts_session(const api::ApiClient& client) {
  auto answer = co_await client.get("/aws/sts/session", {}, true);
  if (!answer) co_return api::api_fail(std::move(answer.error()));
  co_return read_sts_answer(*answer);
}

}  // namespace vlx::storage
