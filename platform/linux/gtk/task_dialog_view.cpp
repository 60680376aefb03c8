// The task dialog drawn with GTK: one top-level window per dialog, its content rebuilt for each
// page, run in a main loop of its own on the calling thread (so it is modal there, also inside
// the tray's loop). Every text is set as plain text; none is read as markup.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/src/app_icon.h"
#include "platform/src/windows_ui.h"

namespace lumenvale::platform {

namespace {

using dialog::BuiltPage;
using dialog::DialogState;
using dialog::Next;

// The dialog's width: 300 dialog units of the system's font.
constexpr int dialog_width_pixels = 450;
constexpr guint timer_period_ms = 200;
constexpr guint marquee_period_ms = 100;

GdkPixbuf* icon_pixbuf(int size) {
    const std::string png = app_icon_png(size);
    if (png.empty()) return nullptr;
    GInputStream* stream =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return pixbuf;
}

// The three window icons of the program, for every window it shows.
void set_window_icons(GtkWindow* window) {
    GList* icons = nullptr;
    for (int size : {16, 32, 64}) {
        if (GdkPixbuf* pixbuf = icon_pixbuf(size)) icons = g_list_append(icons, pixbuf);
    }
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
}

GtkWidget* plain_label(const std::string& text, bool wrap) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
    gtk_label_set_text(GTK_LABEL(label), text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    if (wrap) {
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    }
    return label;
}

class Run {
  public:
    explicit Run(DialogState& state) : state_(state) {}

    void show() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), state_.page().title.c_str());
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        gtk_window_set_default_size(GTK_WINDOW(window_), dialog_width_pixels, -1);
        set_window_icons(GTK_WINDOW(window_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
        build();
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop_);
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        stop_timers();
        if (window_ != nullptr) {
            GtkWidget* window = window_;
            window_ = nullptr;
            g_signal_handlers_disconnect_by_data(window, this);
            gtk_widget_destroy(window);
        }
        while (gtk_events_pending()) gtk_main_iteration();
    }

  private:
    void build() {
        const BuiltPage& page = state_.page();
        if (content_ != nullptr) gtk_widget_destroy(content_);
        stop_timers();
        bar_ = nullptr;
        body_ = nullptr;
        cancel_ = nullptr;

        content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window_), content_);

        GtkWidget* main = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
        gtk_container_set_border_width(GTK_CONTAINER(main), 18);
        gtk_box_pack_start(GTK_BOX(content_), main, TRUE, TRUE, 0);

        GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        gtk_box_pack_start(GTK_BOX(main), top, FALSE, FALSE, 0);
        GtkWidget* icon = nullptr;
        if (page.error_icon) {
            icon = gtk_image_new_from_icon_name("dialog-error", GTK_ICON_SIZE_DIALOG);
        } else if (GdkPixbuf* pixbuf = icon_pixbuf(48)) {
            icon = gtk_image_new_from_pixbuf(pixbuf);
            g_object_unref(pixbuf);
        }
        if (icon != nullptr) {
            gtk_widget_set_valign(icon, GTK_ALIGN_START);
            gtk_box_pack_start(GTK_BOX(top), icon, FALSE, FALSE, 0);
        }
        GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_box_pack_start(GTK_BOX(top), texts, TRUE, TRUE, 0);
        GtkWidget* heading = plain_label(page.heading, true);
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
        pango_attr_list_insert(attributes, pango_attr_scale_new(1.25));
        gtk_label_set_attributes(GTK_LABEL(heading), attributes);
        pango_attr_list_unref(attributes);
        gtk_box_pack_start(GTK_BOX(texts), heading, FALSE, FALSE, 0);
        body_ = plain_label(page.body.value_or(""), true);
        gtk_box_pack_start(GTK_BOX(texts), body_, FALSE, FALSE, 0);
        gtk_widget_set_no_show_all(body_, !page.body);

        if (!page.radio_buttons.empty()) {
            GtkWidget* radios = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
            gtk_widget_set_margin_start(radios, icon != nullptr ? 60 : 0);
            gtk_box_pack_start(GTK_BOX(main), radios, FALSE, FALSE, 0);
            GtkWidget* group = nullptr;
            for (const dialog::DialogButton& radio : page.radio_buttons) {
                GtkWidget* button =
                    group == nullptr
                        ? gtk_radio_button_new_with_mnemonic(nullptr,
                                                             toolkit_mnemonic(radio.label).c_str())
                        : gtk_radio_button_new_with_mnemonic_from_widget(
                              GTK_RADIO_BUTTON(group), toolkit_mnemonic(radio.label).c_str());
                if (group == nullptr) group = button;
                gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(button),
                                             radio.id == page.default_radio);
                g_object_set_data(G_OBJECT(button), "lv-id", GINT_TO_POINTER(radio.id));
                g_signal_connect(button, "toggled", G_CALLBACK(on_radio), this);
                gtk_box_pack_start(GTK_BOX(radios), button, FALSE, FALSE, 0);
            }
        }

        if (page.progress_bar != dialog::ProgressBar::none) {
            bar_ = gtk_progress_bar_new();
            gtk_box_pack_start(GTK_BOX(main), bar_, FALSE, FALSE, 0);
            if (page.progress_bar == dialog::ProgressBar::marquee) {
                gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(bar_), 0.05);
                pulse_ = g_timeout_add(marquee_period_ms, on_pulse, this);
            }
        }

        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        gtk_box_pack_start(GTK_BOX(main), row, FALSE, FALSE, 0);
        if (page.verification) {
            GtkWidget* check =
                gtk_check_button_new_with_mnemonic(toolkit_mnemonic(*page.verification).c_str());
            // Unchecked at first on every page; the state keeps the last click across pages.
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(check), FALSE);
            g_signal_connect(check, "toggled", G_CALLBACK(on_check), this);
            gtk_box_pack_start(GTK_BOX(row), check, FALSE, FALSE, 0);
        }
        GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
        gtk_box_set_spacing(GTK_BOX(buttons), 8);
        gtk_box_pack_end(GTK_BOX(row), buttons, TRUE, TRUE, 0);
        GtkWidget* default_button = nullptr;
        auto add_button = [&](std::int32_t id, const std::string& label) {
            GtkWidget* button = gtk_button_new_with_mnemonic(toolkit_mnemonic(label).c_str());
            g_object_set_data(G_OBJECT(button), "lv-id", GINT_TO_POINTER(id));
            g_signal_connect(button, "clicked", G_CALLBACK(on_button), this);
            gtk_container_add(GTK_CONTAINER(buttons), button);
            if (id == page.default_button && default_button == nullptr) default_button = button;
            return button;
        };
        for (const dialog::DialogButton& button : page.buttons) add_button(button.id, button.label);
        if (page.cancel_button) {
            cancel_ = add_button(dialog::cancel_button_id, "&Cancel");
            gtk_widget_set_sensitive(cancel_, page.cancel_enabled);
        }
        if (page.close_button) add_button(dialog::close_button_id, "C&lose");

        if (page.details) {
            GtkWidget* expander = gtk_expander_new(std::string(dialog::show_details_text).c_str());
            gtk_expander_set_expanded(GTK_EXPANDER(expander), FALSE);
            gtk_container_add(GTK_CONTAINER(expander), plain_label(*page.details, true));
            g_signal_connect(expander, "notify::expanded", G_CALLBACK(on_expanded), nullptr);
            gtk_box_pack_start(GTK_BOX(main), expander, FALSE, FALSE, 0);
        }

        gtk_box_pack_start(GTK_BOX(content_), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE,
                           FALSE, 0);
        GtkWidget* footer = plain_label(page.footer, true);
        gtk_widget_set_margin_start(footer, 18);
        gtk_widget_set_margin_end(footer, 18);
        gtk_widget_set_margin_top(footer, 8);
        gtk_widget_set_margin_bottom(footer, 8);
        gtk_box_pack_start(GTK_BOX(content_), footer, FALSE, FALSE, 0);

        if (page.timer) timer_ = g_timeout_add(timer_period_ms, on_timer, this);
        gtk_widget_show_all(content_);
        if (default_button != nullptr) {
            gtk_widget_set_can_default(default_button, TRUE);
            gtk_widget_grab_default(default_button);
            if (gtk_widget_get_sensitive(default_button)) gtk_widget_grab_focus(default_button);
        }
    }

    void stop_timers() {
        if (timer_ != 0) g_source_remove(timer_);
        if (pulse_ != 0) g_source_remove(pulse_);
        timer_ = pulse_ = 0;
    }

    void follow(Next next) {
        if (next == Next::navigate) {
            build();
        } else if (next == Next::close && loop_ != nullptr) {
            g_main_loop_quit(loop_);
        }
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* run = static_cast<Run*>(self);
        run->follow(run->state_.cancel_requested());
        return TRUE;  // the window goes only when the dialog ends
    }

    static void on_destroy(GtkWidget*, gpointer self) {
        auto* run = static_cast<Run*>(self);
        run->window_ = nullptr;
        run->content_ = nullptr;
        run->stop_timers();
        run->state_.window_gone();
        if (run->loop_ != nullptr) g_main_loop_quit(run->loop_);
    }

    static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
        if (event->keyval != GDK_KEY_Escape) return FALSE;
        auto* run = static_cast<Run*>(self);
        run->follow(run->state_.cancel_requested());
        return TRUE;
    }

    static void on_button(GtkWidget* button, gpointer self) {
        auto* run = static_cast<Run*>(self);
        const auto id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "lv-id"));
        run->follow(run->state_.button_clicked(id));
    }

    static void on_radio(GtkWidget* button, gpointer self) {
        if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button))) return;
        auto* run = static_cast<Run*>(self);
        run->state_.radio_clicked(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "lv-id")));
    }

    static void on_check(GtkWidget* check, gpointer self) {
        static_cast<Run*>(self)->state_.verification_clicked(
            gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)));
    }

    static void on_expanded(GObject* expander, GParamSpec*, gpointer) {
        const bool open = gtk_expander_get_expanded(GTK_EXPANDER(expander));
        gtk_expander_set_label(
            GTK_EXPANDER(expander),
            std::string(open ? dialog::hide_details_text : dialog::show_details_text).c_str());
    }

    static gboolean on_pulse(gpointer self) {
        auto* run = static_cast<Run*>(self);
        if (run->bar_ != nullptr) gtk_progress_bar_pulse(GTK_PROGRESS_BAR(run->bar_));
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_timer(gpointer self) {
        auto* run = static_cast<Run*>(self);
        DialogState::Tick tick = run->state_.timer_tick();
        if (tick.next == Next::close) {
            run->timer_ = 0;  // this source ends here; the window goes when the loop ends
            if (run->loop_ != nullptr) g_main_loop_quit(run->loop_);
            return G_SOURCE_REMOVE;
        }
        if (tick.position && run->bar_ != nullptr) {
            gtk_progress_bar_set_fraction(
                GTK_PROGRESS_BAR(run->bar_),
                static_cast<double>(*tick.position) / dialog::progress_scale);
        }
        if (tick.content && run->body_ != nullptr) {
            gtk_label_set_text(GTK_LABEL(run->body_), tick.content->c_str());
            gtk_widget_set_no_show_all(run->body_, FALSE);
            gtk_widget_show(run->body_);
        }
        if (tick.next == Next::navigate) {
            run->timer_ = 0;  // this source ends here; the new page starts its own
            run->build();
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }

    DialogState& state_;
    GtkWidget* window_ = nullptr;
    GtkWidget* content_ = nullptr;
    GtkWidget* body_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GtkWidget* cancel_ = nullptr;
    GMainLoop* loop_ = nullptr;
    guint timer_ = 0;
    guint pulse_ = 0;
};

class GtkTaskDialogView final : public dialog::DialogView {
  public:
    bool prepare() override { return prepare_windows_ui(); }
    void run(DialogState& state, bool exclude_from_capture) override {
        (void)exclude_from_capture;  // X offers no way to keep a window out of captures
        Run(state).show();
    }
    void message_box(std::string_view caption, std::string_view text, bool error_icon) override {
        show_message_box(caption, text, error_icon);
    }
};

}  // namespace

std::unique_ptr<dialog::DialogView> make_task_dialog_view() {
    return std::make_unique<GtkTaskDialogView>();
}

}  // namespace lumenvale::platform
