// The tray icon as a StatusNotifierItem through libayatana-appindicator3 (which shows an X
// system-tray icon instead where no item host runs), its menu as a GtkMenu exported by the
// library, and balloons as desktop notifications on the session bus.
#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/src/app_icon.h"
#include "platform/src/tray_icon.h"

namespace lumenvale::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t balloon_title_units = 63;
constexpr std::size_t balloon_text_units = 255;
constexpr int tray_icon_pixels = 16;
constexpr const char* icon_name = "lumenvale-host";

// A folder of this account's own for the icon's picture (the item host reads it by name from
// there): the cache folder when it can be made, else a fresh private folder in /tmp.
std::string icon_folder() {
    std::error_code error;
    const fs::path cache = fs::path(g_get_user_cache_dir()) / "lumenvale-host";
    if (g_mkdir_with_parents(cache.c_str(), 0700) == 0 && fs::is_directory(cache, error) &&
        ::access(cache.c_str(), W_OK) == 0)
        return cache.string();
    std::string made = (fs::path(g_get_tmp_dir()) / "lumenvale-host-icon-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) return {};
    return made;
}

// Writes the picture under a temporary name and renames it into place.
bool write_icon(const std::string& folder) {
    const std::string png = app_icon_png(tray_icon_pixels);
    if (folder.empty() || png.empty()) return false;
    const fs::path target = fs::path(folder) / (std::string(icon_name) + ".png");
    const fs::path part = fs::path(folder) / (std::string(icon_name) + ".png.new");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        if (!out) return false;
    }
    std::error_code error;
    fs::rename(part, target, error);
    return !error;
}

struct Row {
    TrayMenuItem item;
    GtkWidget* widget = nullptr;
};

class AppIndicatorIcon final : public TrayIcon {
  public:
    AppIndicatorIcon(const std::string& id, const std::string& tooltip, TrayIconEvents events)
        : events_(std::move(events)) {
        const std::string folder = icon_folder();
        write_icon(folder);
        indicator_ = app_indicator_new_with_path(
            id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
        app_indicator_set_title(indicator_, tooltip.c_str());
        app_indicator_set_icon_full(indicator_, icon_name, tooltip.c_str());
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus_ != nullptr) {
            action_signal_ = g_dbus_connection_signal_subscribe(
                bus_, nullptr, "org.freedesktop.Notifications", "ActionInvoked",
                "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                on_action_invoked, this, nullptr);
        }
    }

    ~AppIndicatorIcon() override {
        if (bus_ != nullptr) {
            g_dbus_connection_signal_unsubscribe(bus_, action_signal_);
            g_object_unref(bus_);
        }
        g_object_unref(indicator_);
    }

    void set_menu(const std::vector<TrayMenuItem>& items) override {
        if (same_shape(items)) {
            for (std::size_t i = 0; i < items.size(); ++i) update(rows_[i], items[i]);
            return;
        }
        GtkWidget* menu = gtk_menu_new();
        rows_.clear();
        for (const TrayMenuItem& item : items) {
            Row row{item, nullptr};
            if (item.separator) {
                row.widget = gtk_separator_menu_item_new();
            } else if (item.checkable) {
                row.widget = gtk_check_menu_item_new_with_label(item.label.c_str());
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(row.widget), item.checked);
            } else {
                row.widget = gtk_menu_item_new_with_label(item.label.c_str());
            }
            gtk_widget_set_sensitive(row.widget, item.enabled);
            g_object_set_data(G_OBJECT(row.widget), "lv-id", GINT_TO_POINTER(item.id));
            if (!item.separator && item.id != 0)
                g_signal_connect(row.widget, "activate", G_CALLBACK(on_activate_row), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), row.widget);
            gtk_widget_set_visible(row.widget, item.visible);
            rows_.push_back(row);
        }
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        apply_activate_row();
    }

    void set_activate_row(int id) override {
        activate_row_ = id;
        apply_activate_row();
    }

    void balloon(const std::string& title, const std::string& text) override {
        if (bus_ == nullptr) return;
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        const std::string summary = cut_to_utf16_units(title, balloon_title_units);
        const std::string body = cut_to_utf16_units(text, balloon_text_units);
        g_dbus_connection_call(
            bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications", "Notify",
            g_variant_new("(susssasa{sv}i)", "Lumenvale Host", 0u, icon_name, summary.c_str(),
                          body.c_str(), &actions, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, this);
    }

  private:
    bool same_shape(const std::vector<TrayMenuItem>& items) const {
        if (items.size() != rows_.size()) return false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].id != rows_[i].item.id || items[i].separator != rows_[i].item.separator ||
                items[i].checkable != rows_[i].item.checkable)
                return false;
        }
        return true;
    }

    void update(Row& row, const TrayMenuItem& item) {
        if (row.item == item) return;
        if (!item.separator && item.label != row.item.label)
            gtk_menu_item_set_label(GTK_MENU_ITEM(row.widget), item.label.c_str());
        if (item.checkable && item.checked != row.item.checked) {
            g_signal_handlers_block_by_func(row.widget, reinterpret_cast<gpointer>(on_activate_row),
                                            this);
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(row.widget), item.checked);
            g_signal_handlers_unblock_by_func(row.widget,
                                              reinterpret_cast<gpointer>(on_activate_row), this);
        }
        gtk_widget_set_sensitive(row.widget, item.enabled);
        gtk_widget_set_visible(row.widget, item.visible);
        row.item = item;
    }

    void apply_activate_row() {
        for (const Row& row : rows_) {
            if (row.item.id == activate_row_ && activate_row_ != 0) {
                app_indicator_set_secondary_activate_target(indicator_, row.widget);
                return;
            }
        }
    }

    static void on_activate_row(GtkWidget* widget, gpointer self) {
        auto* icon = static_cast<AppIndicatorIcon*>(self);
        const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "lv-id"));
        if (GTK_IS_CHECK_MENU_ITEM(widget)) {
            // The check mark follows the helper's answers, not the click.
            for (Row& row : icon->rows_) {
                if (row.widget != widget) continue;
                g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_activate_row),
                                                self);
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), row.item.checked);
                g_signal_handlers_unblock_by_func(
                    widget, reinterpret_cast<gpointer>(on_activate_row), self);
            }
        }
        if (icon->events_.command) icon->events_.command(id);
    }

    static void on_notified(GObject* source, GAsyncResult* result, gpointer self) {
        GVariant* answer =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (answer == nullptr) return;  // no notification server: no balloon
        guint32 id = 0;
        g_variant_get(answer, "(u)", &id);
        static_cast<AppIndicatorIcon*>(self)->balloon_id_ = id;
        g_variant_unref(answer);
    }

    static void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer self) {
        auto* icon = static_cast<AppIndicatorIcon*>(self);
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        if (id != 0 && id == icon->balloon_id_ && icon->events_.activate) icon->events_.activate();
    }

    TrayIconEvents events_;
    AppIndicator* indicator_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint action_signal_ = 0;
    guint32 balloon_id_ = 0;
    std::vector<Row> rows_;
    int activate_row_ = 0;
};

}  // namespace

std::string cut_to_utf16_units(const std::string& text, std::size_t units) {
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        const std::size_t cost = length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
        if (used + cost > units || at + length > text.size()) break;
        used += cost;
        at += length;
    }
    return text.substr(0, at);
}

std::unique_ptr<TrayIcon> make_tray_icon(const std::string& id, const std::string& tooltip,
                                         TrayIconEvents events) {
    return std::make_unique<AppIndicatorIcon>(id, tooltip, std::move(events));
}

}  // namespace lumenvale::platform
