/*
 * Carries out the storage browser's list, delete and create-folder commands. Each one first
 * fetches a fresh session, because its prefix is the workspace root that the requested path is
 * checked against before anything else is sent. Listing then reads a page of XML from the bucket
 * and turns it into JSON entries, while deleting and creating go through the service's own API.
 * Failures of any step come back as a CmdError.
 */
#include "storage/spaces.hpp"

#include <pugixml.hpp>

#include "api/errors.hpp"
#include "state/clock.hpp"
#include "storage/object_key.hpp"

namespace vlx::api {

// Accepts the count as a member of an object or as the only element of an array. An empty array or
// an object without "deleted" leaves the count at 0 rather than failing.
ReadResult<storage::DeleteObjectsResp> Decoder<storage::DeleteObjectsResp>::decode(const JsonIn& in) {
  storage::DeleteObjectsResp out;
  if (in.value.is_array()) {
    if (in.value.size() > 1) {
      return tl::unexpected("invalid length " + std::to_string(in.value.size()) + ", expected fewer elements in array");
    }
    if (!in.value.empty()) VLX_READ(out.deleted, api::decode<std::uint64_t>(in.element(0)));
    return out;
  }
  auto f = Fields::of(in, "DeleteObjectsResp");
  if (!f) return tl::unexpected(std::move(f.error()));
  auto deleted = f->find({"deleted"});
  if (!deleted) return tl::unexpected(std::move(deleted.error()));
  if (*deleted) VLX_READ(out.deleted, api::decode<std::uint64_t>(**deleted));
  return out;
}

}  // namespace vlx::api

namespace vlx::storage {

namespace {

using nlohmann::ordered_json;

CmdError forbidden(ObjectKeyError error) { return CmdError::make("aws.forbidden-prefix", object_key_error_text(error)); }

CmdError boundary(const api::ApiError& error) { return CmdError::from_error(error.error()); }

// Gives the display name of a key: "users/42/docs/" under "users/42/" becomes "docs". Text that
// does not start with the prefix only loses its trailing slashes.
std::string without_prefix(std::string text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Keeps a missing child (none) apart from an empty one (""), which lets the listing skip
// incomplete elements and write null for absent values.
std::optional<std::string> child_text(const pugi::xml_node& node, const char* name) {
  const pugi::xml_node child = node.child(name);
  if (!child) return std::nullopt;
  return std::string(child.text().get());
}

}  // namespace

Task<CmdResult<ordered_json>> spaces_list(api::ApiClient api, StorageEndpoint endpoint,
                                          std::optional<std::string> prefix, std::optional<std::string> cursor) {
  auto session = co_await fetch_sts_session(api);
  if (!session) co_return tl::unexpected(boundary(session.error()));
  const std::string root = with_trailing_slash(session->prefix);
  // An absent prefix lists the workspace root; a given one is used as it stands, with no slash
  // added.
  const std::string listed = prefix ? std::move(*prefix) : root;
  // The slash after the root counts in the comparison, so with the root "users/42/" a prefix
  // "users/421/" is refused. The root in its with_trailing_slash form is accepted on its own,
  // since key_within_workspace compares with the trimmed root.
  if (!key_within_workspace(session->prefix, listed) && listed != root) {
    co_return tl::unexpected(CmdError::from_literal("aws.forbidden-prefix", "listing prefix escapes the workspace"));
  }
  auto host = storage_host(session->bucket, session->region);
  if (!host) co_return tl::unexpected(CmdError::from_error(std::move(host.error())));

  // The delimiter makes the bucket fold everything below the next "/" into CommonPrefixes, which
  // is what limits the answer to one folder level.
  QueryPairs query = {{"list-type", "2"}, {"delimiter", "/"}, {"max-keys", "1000"}, {"prefix", listed}};
  if (cursor) query.emplace_back("continuation-token", std::move(*cursor));
  auto body = co_await s3_list_page(api.http(), *session, std::move(*host), std::move(query), "ListObjectsV2",
                                    state::now_unix_secs(), endpoint);
  if (!body) co_return tl::unexpected(CmdError::from_error(std::move(body.error())));

  pugi::xml_document doc;
  // parse_ws_pcdata_single keeps text made only of white space when it is an element's sole
  // content; by default pugixml drops it, and such a value would read as empty.
  const auto parsed = doc.load_buffer(body->data(), body->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) {
    co_return tl::unexpected(
        CmdError::from_error(Error::msg(parsed.description()).context("parse ListObjectsV2 XML")));
  }
  const pugi::xml_node root_node = doc.document_element();
  ordered_json entries = ordered_json::array();
  for (const pugi::xml_node& child : root_node.children()) {
    if (child.type() != pugi::node_element) continue;
    const std::string_view element = child.name();
    if (element == "Contents") {
      auto key = child_text(child, "Key");
      // The folder being listed can have a marker object of its own, whose key equals the prefix;
      // without this test it would appear as an entry inside itself. Other keys ending in "/" are
      // left out as files too.
      if (!key || *key == listed || key->ends_with('/')) continue;
      ordered_json entry = ordered_json::object();
      entry["key"] = *key;
      entry["name"] = without_prefix(*key, listed);
      entry["size"] = listed_size(child_text(child, "Size").value_or(""));
      entry["is_folder"] = false;
      auto mtime = child_text(child, "LastModified");
      entry["mtime"] = mtime ? ordered_json(*mtime) : ordered_json(nullptr);
      entries.push_back(std::move(entry));
    } else if (element == "CommonPrefixes") {
      auto common = child_text(child, "Prefix");
      if (!common) continue;
      std::string name = without_prefix(*common, listed);
      // Nothing is left of the name when the common prefix adds only slashes: "users/42//" under
      // "users/42/" leaves "/", which is then trimmed away.
      if (name.empty()) continue;
      ordered_json entry = ordered_json::object();
      // The key keeps its trailing slash while the name loses it, so the key can be passed back as
      // the prefix of the next listing.
      entry["key"] = *common;
      entry["name"] = std::move(name);
      entry["size"] = 0;
      entry["is_folder"] = true;
      entry["mtime"] = nullptr;
      entries.push_back(std::move(entry));
    }
  }
  // The token goes out as next_cursor, and the caller hands it back as `cursor` to get the
  // following page; null means there is none.
  auto next = child_text(root_node, "NextContinuationToken");
  ordered_json page = ordered_json::object();
  page["entries"] = std::move(entries);
  page["next_cursor"] = next ? ordered_json(*next) : ordered_json(nullptr);
  co_return page;
}

Task<CmdResult<ordered_json>> spaces_delete(api::ApiClient api, std::string key) {
  auto session = co_await fetch_sts_session(api);
  if (!session) co_return tl::unexpected(boundary(session.error()));
  // The check needs the session's prefix, hence the fetch before it. A refused key ends the
  // command before any delete request is built.
  if (auto checked = check_delete_key(session->prefix, key); !checked) co_return tl::unexpected(forbidden(checked.error()));

  api::ApiRequest request;
  request.method = api::ApiMethod::Delete;
  request.path = "/aws/objects";
  request.body = nlohmann::json{{"key", key}};
  auto answer = co_await api.send(std::move(request));
  if (!answer) co_return tl::unexpected(boundary(answer.error()));
  auto deleted = api::decode_data_answer<DeleteObjectsResp>(*answer);
  if (!deleted) co_return tl::unexpected(boundary(deleted.error()));
  co_return ordered_json{{"deleted", deleted->deleted}};
}

Task<CmdResult<ordered_json>> spaces_create_folder(api::ApiClient api, std::string rel_path) {
  auto session = co_await fetch_sts_session(api);
  if (!session) co_return tl::unexpected(boundary(session.error()));
  auto key = scoped_key(session->prefix, rel_path);
  if (!key) co_return tl::unexpected(forbidden(key.error()));

  // The folder the service creates is read from the normalised key itself, so "a\\b" or "a/./b" ask for the very
  // folder whose key is answered, never for a differently spelled one.
  const std::string_view root = trimmed_root(session->prefix);
  // Skips the root and the slash after it: with the root "users/42" (8 bytes) the key
  // "users/42/a/b" is cut at 9 and leaves "a/b". The view points into `key`, which must stay
  // unchanged until the body is filled.
  const std::string_view relative = std::string_view(*key).substr(root.size() + 1);
  const auto last_slash = relative.rfind('/');
  nlohmann::json body = nlohmann::json::object();
  // A folder directly under the root is sent without a parentPath; "a/b/c" is sent as folderName
  // "c" and parentPath "a/b".
  if (last_slash == std::string_view::npos) {
    body["folderName"] = std::string(relative);
  } else {
    body["folderName"] = std::string(relative.substr(last_slash + 1));
    body["parentPath"] = std::string(relative.substr(0, last_slash));
  }
  api::ApiRequest request;
  request.method = api::ApiMethod::Post;
  request.path = "/aws/folders";
  request.body = std::move(body);
  auto answer = co_await api.send(std::move(request));
  if (!answer) co_return tl::unexpected(boundary(answer.error()));
  // Only success is taken from the answer; the key returned below is the one computed here.
  if (auto ok = api::ensure_api_success(*answer); !ok) co_return tl::unexpected(boundary(ok.error()));
  co_return ordered_json{{"key", with_trailing_slash(*key)}};
}

}  // namespace vlx::storage
