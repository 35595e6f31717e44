/*
 * Keeps preferences as text rows and turns them into typed fields and back into JSON. Loading
 * reads the whole table in one pool job and folds the rows one by one over a default record, where
 * each key has its own reading rule. The store's other calls each run a single-row statement on
 * the same pool. Two flags are also mirrored in atomics, which are filled while the store opens
 * and refreshed by later upserts, so they can be read without a query.
 */
#include "state/app_settings.hpp"

#include <utility>
#include <vector>

#include "state/schema.hpp"
#include "text.hpp"

namespace vlx::state {
namespace {

bool one_of(std::string_view text, std::initializer_list<std::string_view> choices) {
  for (auto choice : choices) {
    if (text == choice) return true;
  }
  return false;
}

constexpr std::size_t kMaxSpacesViewPairs = 200;

}  // namespace

bool flag_value(std::string_view text) { return one_of(trim_ascii(text), {"1", "on", "yes", "true"}); }

std::optional<std::string> normalize_spaces_view(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an array, so the
  // next test refuses it too.
  const auto parsed = nlohmann::json::parse(trim_ascii(text), nullptr, /*allow_exceptions=*/false);
  // The limit counts pairs before duplicates are merged: 201 pairs for one folder are refused
  // although one would remain.
  if (!parsed.is_array() || parsed.size() > kMaxSpacesViewPairs) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& element : parsed) {
    if (!element.is_array() || element.size() != 2 || !element[0].is_string() || !element[1].is_string()) {
      return std::nullopt;
    }
    auto folder = element[0].get<std::string>();
    auto view = element[1].get<std::string>();
    if (view != "list" && view != "grid") return std::nullopt;
    // Dropping the earlier pair first keeps folders unique: a=list, b=grid, a=grid ends as b=grid,
    // a=grid.
    std::erase_if(kept, [&](const auto& pair) { return pair.first == folder; });
    kept.emplace_back(std::move(folder), std::move(view));
  }
  auto out = nlohmann::json::array();
  for (auto& [folder, view] : kept) out.push_back({std::move(folder), std::move(view)});
  return out.dump();
}

// ---- AppSettings ----

void AppSettings::apply(std::string_view key, std::string_view value) {
  namespace k = setting_key;
  if (key == k::close_hides) {
    close_hides = flag_value(value);
  } else if (key == k::first_close_toast_shown) {
    first_close_toast_shown = flag_value(value);
  } else if (key == k::autostart_seeded) {
    autostart_seeded = flag_value(value);
  } else if (key == k::auto_manage_plugins) {
    auto_manage_plugins = flag_value(value);
  } else if (key == k::auto_manage_intro_shown) {
    auto_manage_intro_shown = flag_value(value);
  } else if (key == k::share_plugin_status) {
    share_plugin_status = flag_value(value);
  } else if (key == k::ui_locale) {
    ui_locale = trim_ascii(value);
  } else if (key == k::ui_theme) {
    // An unlisted theme leaves the field untouched: " light " is stored as "light", while "Light"
    // keeps "dark" in a fresh record. The upload choice below works the same way.
    if (auto theme = trim_ascii(value); one_of(theme, {"dark", "light", "system"})) ui_theme = theme;
  } else if (key == k::last_screen) {
    last_screen = trim_ascii(value);
  } else if (key == k::notify_enabled) {
    notify_enabled = flag_value(value);
  } else if (key == k::notify_asked) {
    notify_asked = flag_value(value);
  } else if (key == k::notify_kinds) {
    notify_kinds = trim_ascii(value);
  } else if (key == k::upload_overwrite) {
    if (auto choice = trim_ascii(value); one_of(choice, {"overwrite", "keep", "ask"})) upload_overwrite = choice;
  } else if (key == k::upload_keep_local_path) {
    upload_keep_local_path = flag_value(value);
  } else if (key == k::spaces_tip_folded) {
    // Any stored text fills the optional, so "0" becomes false and stays distinct from a row that
    // was never written.
    spaces_tip_folded = flag_value(value);
  } else if (key == k::spaces_view) {
    // The row is checked again on reading, so a refused text keeps the current value and
    // spaces_view holds only normalized JSON from here.
    if (auto view = normalize_spaces_view(value)) spaces_view = std::move(*view);
  }
}

Task<Result<AppSettings>> AppSettings::load(AppSettingsStore& store) {
  // The rows are copied into owned strings inside the job, so they can be applied after it ends.
  // The order of the rows doesn't matter, as the upsert's conflict target requires key to be
  // unique.
  auto rows = co_await store.pool()->run("select app_settings", [](Conn& conn) {
    auto& st = conn.prepare("SELECT key, value FROM app_settings");
    std::vector<std::pair<std::string, std::string>> out;
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString());
    return out;
  });
  if (!rows) co_return tl::unexpected(std::move(rows.error()));
  AppSettings settings;
  for (const auto& [key, value] : *rows) settings.apply(key, value);
  co_return settings;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// output.
nlohmann::ordered_json AppSettings::to_json() const {
  nlohmann::ordered_json j;
  j["closeHides"] = close_hides;
  j["firstCloseToastShown"] = first_close_toast_shown;
  j["autostartSeeded"] = autostart_seeded;
  j["autoManagePlugins"] = auto_manage_plugins;
  j["autoManageIntroShown"] = auto_manage_intro_shown;
  j["sharePluginStatus"] = share_plugin_status;
  j["uiLocale"] = ui_locale;
  j["uiTheme"] = ui_theme;
  j["lastScreen"] = last_screen;
  j["notifyEnabled"] = notify_enabled;
  j["notifyAsked"] = notify_asked;
  j["notifyKinds"] = notify_kinds;
  j["uploadOverwrite"] = upload_overwrite;
  j["uploadKeepLocalPath"] = upload_keep_local_path;
  // Unset is written as null, so a reader can tell it from false.
  j["spacesTipFolded"] = spaces_tip_folded ? nlohmann::ordered_json(*spaces_tip_folded) : nlohmann::ordered_json();
  j["spacesView"] = spaces_view;
  return j;
}

// ---- AppSettingsStore ----

Task<Result<std::shared_ptr<AppSettingsStore>>> AppSettingsStore::open(std::filesystem::path db_path) {
  auto pool = Pool::open(db_path, Synchronous::Full);
  if (!pool) co_return tl::unexpected(std::move(pool.error()));
  if (auto schema = apply_schema(**pool); !schema) co_return tl::unexpected(std::move(schema.error()));
  // The constructor is private, which rules out make_shared. The caches are primed before the
  // pointer is handed out, so no caller sees the store earlier.
  auto store = std::shared_ptr<AppSettingsStore>(new AppSettingsStore(std::move(*pool)));
  co_await store->prime_caches();
  co_return store;
}

Task<void> AppSettingsStore::prime_caches() {
  // A failed read leaves the cache as it is: unknown and false are the safe answers.
  if (auto v2 = co_await ui_v2_last(); v2 && *v2) {
    ui_v2_.store(static_cast<std::uint8_t>(**v2 ? V2::On : V2::Off));
  }
  // Arguments of a coroutine call inside co_await are named first: GCC 12 destroys such temporaries twice.
  std::string key(setting_key::auto_download_mode_chosen);
  if (auto chosen = co_await get(std::move(key)); chosen && *chosen) {
    auto_download_mode_chosen_.store(flag_value(**chosen));
  }
}

Task<Result<std::optional<std::string>>> AppSettingsStore::get(std::string key) {
  auto read = [key = std::move(key)](Conn& conn) -> std::optional<std::string> {
    auto& st = conn.prepare("SELECT value FROM app_settings WHERE key = ?");
    st.bind(1, key);
    // A missing row is a success holding no value, which callers can tell from a failed query.
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getString();
  };
  co_return co_await pool_->run("select app_settings key", std::move(read));
}

Task<Status> AppSettingsStore::set(std::string key, std::string value) {
  // These three are worked out before the lambda below moves key and value away; afterwards both
  // strings are unspecified.
  const bool is_v2 = key == setting_key::ui_v2_last;
  const bool is_mode_chosen = key == setting_key::auto_download_mode_chosen;
  const bool flag = flag_value(value);
  auto write = [key = std::move(key), value = std::move(value)](Conn& conn) {
    auto& st = conn.prepare(
        "INSERT INTO app_settings (key, value) VALUES (?, ?)\n"
        "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    st.bind(1, key);
    st.bind(2, value);
    st.exec();
  };
  auto done = co_await pool_->run("upsert app_settings", std::move(write));
  if (!done) co_return done;
  if (is_v2) ui_v2_.store(static_cast<std::uint8_t>(flag ? V2::On : V2::Off));
  if (is_mode_chosen) auto_download_mode_chosen_.store(flag);
  co_return done;
}

Task<Status> AppSettingsStore::remove(std::string key) {
  auto write = [key = std::move(key)](Conn& conn) {
    auto& st = conn.prepare("DELETE FROM app_settings WHERE key = ?");
    st.bind(1, key);
    st.exec();
  };
  co_return co_await pool_->run("delete app_settings key", std::move(write));
}

Task<Status> AppSettingsStore::insert_if_absent(std::string key, std::string value) {
  // The label needs the key's text, so it is built before the key is moved into the job.
  const std::string label = "insert " + key;
  auto write = [key = std::move(key), value = std::move(value)](Conn& conn) {
    auto& st = conn.prepare("INSERT INTO app_settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING");
    st.bind(1, key);
    st.bind(2, value);
    st.exec();
  };
  co_return co_await pool_->run(label, std::move(write));
}

// Writes the two texts that flag_value reads back as true and false, and goes through set so that
// the cached flags follow.
Task<Status> AppSettingsStore::set_bool(std::string key, bool value) {
  std::string text = value ? "1" : "0";
  co_return co_await set(std::move(key), std::move(text));
}

// Reads the row rather than the cache, which lets prime_caches use it to fill that cache.
Task<Result<std::optional<bool>>> AppSettingsStore::ui_v2_last() {
  std::string key(setting_key::ui_v2_last);
  auto stored = co_await get(std::move(key));
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<bool>();
  co_return std::optional<bool>(flag_value(**stored));
}

}  // namespace vlx::state
