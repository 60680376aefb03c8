// The "Pair a Phone" window with GTK: labels set as plain text, a code box that takes digits
// from the keyboard (pasting is not filtered, as the code's reader drops blanks and hyphens),
// the result line in red while it reports a failure.
#include <gtk/gtk.h>

#include "platform/linux/gtk/gtk_labels.h"
#include "platform/src/app_icon.h"
#include "platform/src/pairing_window_view.h"
#include "platform/src/windows_ui.h"

namespace lumenvale::platform {

namespace {

constexpr int content_width_pixels = 372;  // 420 less the margins of 24

GtkWidget* text_label(double scale, bool bold) {
    GtkWidget* label = wrapped_text_label(nullptr, content_width_pixels);
    PangoAttrList* attributes = pango_attr_list_new();
    if (scale != 1.0) pango_attr_list_insert(attributes, pango_attr_scale_new(scale));
    if (bold) pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    return label;
}

void set_colour(GtkWidget* label, guint16 red, guint16 green, guint16 blue, bool on) {
    PangoAttrList* attributes = pango_attr_list_copy(gtk_label_get_attributes(GTK_LABEL(label)));
    if (attributes == nullptr) attributes = pango_attr_list_new();
    if (on) {
        pango_attr_list_change(attributes, pango_attr_foreground_new(red, green, blue));
    } else {
        pango_attr_list_change(attributes, pango_attr_foreground_new(0, 0, 0));
    }
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
}

void set_text_if_changed(GtkWidget* label, const std::string& text) {
    if (text != gtk_label_get_text(GTK_LABEL(label)))
        gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

class GtkPairingWindow final : public PairingWindowView {
  public:
    explicit GtkPairingWindow(PairingWindowEvents events) : events_(std::move(events)) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), "Pair a Phone \u2013 Lumenvale Host");
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        GList* icons = nullptr;
        for (int size : {16, 32, 64}) {
            const std::string png = app_icon_png(size);
            GInputStream* stream = g_memory_input_stream_new_from_data(
                png.data(), static_cast<gssize>(png.size()), nullptr);
            if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr))
                icons = g_list_append(icons, pixbuf);
            g_object_unref(stream);
        }
        gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
        g_list_free_full(icons, g_object_unref);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_margin_start(box, 24);
        gtk_widget_set_margin_end(box, 24);
        gtk_widget_set_margin_top(box, 20);
        gtk_widget_set_margin_bottom(box, 20);
        gtk_container_add(GTK_CONTAINER(window_), box);
        heading_ = text_label(1.4, true);
        body_ = text_label(1.0, false);
        gtk_widget_set_margin_top(body_, 8);
        code_ = gtk_entry_new();
        gtk_entry_set_max_length(GTK_ENTRY(code_), 7);
        gtk_entry_set_alignment(GTK_ENTRY(code_), 0.5);
        gtk_entry_set_input_purpose(GTK_ENTRY(code_), GTK_INPUT_PURPOSE_DIGITS);
        gtk_entry_set_activates_default(GTK_ENTRY(code_), TRUE);
        gtk_widget_set_halign(code_, GTK_ALIGN_CENTER);
        gtk_widget_set_size_request(code_, 200, -1);
        gtk_widget_set_margin_top(code_, 16);
        atk_object_set_name(gtk_widget_get_accessible(code_), "Code");
        PangoAttrList* code_font = pango_attr_list_new();
        pango_attr_list_insert(code_font, pango_attr_scale_new(2.0));
        pango_attr_list_insert(code_font, pango_attr_family_new("monospace"));
        gtk_entry_set_attributes(GTK_ENTRY(code_), code_font);
        pango_attr_list_unref(code_font);
        result_ = text_label(1.0, false);
        gtk_widget_set_margin_top(result_, 14);
        note_ = text_label(0.92, false);
        gtk_widget_set_margin_top(note_, 12);
        set_colour(note_, 0x6d00, 0x6d00, 0x6d00, true);
        GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
        gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
        gtk_box_set_spacing(GTK_BOX(buttons), 8);
        gtk_widget_set_margin_top(buttons, 20);
        pair_ = gtk_button_new_with_label("Pair");
        dismiss_ = gtk_button_new_with_label("Close");
        gtk_widget_set_can_default(pair_, TRUE);
        gtk_container_add(GTK_CONTAINER(buttons), pair_);
        gtk_container_add(GTK_CONTAINER(buttons), dismiss_);
        for (GtkWidget* widget : {heading_, body_, code_, result_, note_, buttons})
            gtk_box_pack_start(GTK_BOX(box), widget, FALSE, FALSE, 0);
        gtk_widget_show_all(box);
        gtk_widget_set_no_show_all(result_, TRUE);
        gtk_widget_hide(result_);
        gtk_window_set_default(GTK_WINDOW(window_), pair_);

        g_signal_connect(pair_, "clicked", G_CALLBACK(on_pair), this);
        g_signal_connect(dismiss_, "clicked", G_CALLBACK(on_dismiss), this);
        g_signal_connect(code_, "changed", G_CALLBACK(on_changed), this);
        g_signal_connect(code_, "key-press-event", G_CALLBACK(on_code_key), this);
        g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(on_window_key), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    }

    ~GtkPairingWindow() override {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }

    void apply(const PairingWindowTexts& texts) override {
        set_text_if_changed(heading_, texts.heading);
        set_text_if_changed(body_, texts.body);
        set_text_if_changed(result_, texts.result_line);
        set_text_if_changed(note_, texts.note);
        if (texts.dismiss_label != gtk_button_get_label(GTK_BUTTON(dismiss_)))
            gtk_button_set_label(GTK_BUTTON(dismiss_), texts.dismiss_label.c_str());
        set_colour(result_, 196 * 257, 43 * 257, 28 * 257, texts.result_is_error);
        gtk_widget_set_visible(result_, !texts.result_line.empty());
        // The focus leaves a control that becomes disabled.
        if (!texts.code_enabled && gtk_widget_has_focus(code_)) gtk_widget_grab_focus(dismiss_);
        if (!texts.pair_enabled && gtk_widget_has_focus(pair_))
            gtk_widget_grab_focus(texts.code_enabled ? code_ : dismiss_);
        const bool code_was_enabled = gtk_widget_get_sensitive(code_);
        gtk_widget_set_sensitive(code_, texts.code_enabled);
        gtk_widget_set_sensitive(pair_, texts.pair_enabled);
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window_));
        if (texts.code_enabled && !code_was_enabled && (focus == nullptr || focus == dismiss_) &&
            gtk_window_is_active(GTK_WINDOW(window_)))
            gtk_widget_grab_focus(code_);
    }

    std::string code_text() const override { return gtk_entry_get_text(GTK_ENTRY(code_)); }

    void clear_code() override { gtk_entry_set_text(GTK_ENTRY(code_), ""); }

    void select_code() override {
        gtk_widget_grab_focus(code_);
        gtk_editable_select_region(GTK_EDITABLE(code_), 0, -1);
    }

    void show() override {
        gtk_window_set_urgency_hint(GTK_WINDOW(window_), FALSE);
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(gtk_widget_get_sensitive(code_) ? code_ : dismiss_);
    }

    void hide() override { gtk_widget_hide(window_); }

    bool is_active() const override { return gtk_window_is_active(GTK_WINDOW(window_)); }

    void flash() override { gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE); }

  private:
    static void on_pair(GtkWidget*, gpointer self) {
        static_cast<GtkPairingWindow*>(self)->events_.pair();
    }
    static void on_dismiss(GtkWidget*, gpointer self) {
        static_cast<GtkPairingWindow*>(self)->events_.dismiss();
    }
    static void on_changed(GtkWidget*, gpointer self) {
        static_cast<GtkPairingWindow*>(self)->events_.code_changed();
    }
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkPairingWindow*>(self)->events_.dismiss();
        return TRUE;  // hidden, never destroyed
    }
    static gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer self) {
        if (event->keyval != GDK_KEY_Escape) return FALSE;
        static_cast<GtkPairingWindow*>(self)->events_.dismiss();
        return TRUE;
    }
    // Typing takes digits only; editing and moving keys pass, and so do shortcuts (pasting).
    static gboolean on_code_key(GtkWidget*, GdkEventKey* event, gpointer) {
        if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0) return FALSE;
        const guint32 c = gdk_keyval_to_unicode(event->keyval);
        if (c == 0 || c < 0x20 || c == 0x7F) return FALSE;
        return (c >= '0' && c <= '9') ? FALSE : TRUE;
    }
    // Coming back to the window gives the focus back to the code box, Pair or dismiss.
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
        auto* window = static_cast<GtkPairingWindow*>(self);
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window->window_));
        if (focus != window->code_ && focus != window->pair_ && focus != window->dismiss_ &&
            gtk_widget_get_sensitive(window->code_))
            gtk_widget_grab_focus(window->code_);
        return FALSE;
    }

    PairingWindowEvents events_;
    GtkWidget* window_ = nullptr;
    GtkWidget* heading_ = nullptr;
    GtkWidget* body_ = nullptr;
    GtkWidget* code_ = nullptr;
    GtkWidget* result_ = nullptr;
    GtkWidget* note_ = nullptr;
    GtkWidget* pair_ = nullptr;
    GtkWidget* dismiss_ = nullptr;
};

}  // namespace

std::unique_ptr<PairingWindowView> make_pairing_window(PairingWindowEvents events) {
    return std::make_unique<GtkPairingWindow>(std::move(events));
}

}  // namespace lumenvale::platform
