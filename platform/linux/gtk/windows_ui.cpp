#include "platform/src/windows_ui.h"

#include <gtk/gtk.h>

#include <iostream>
#include <mutex>

#include "platform/src/app_icon.h"
#include "platform/src/leak_checks.h"

namespace lumenvale::platform {

namespace {

std::once_flag toolkit_once;
bool toolkit_ready = false;

gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// Draws the icon: a rounded square in the program's colour holding a phone.
cairo_surface_t* draw_icon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size;
    const double r = s * 0.22;
    cairo_new_sub_path(cr);
    cairo_arc(cr, s - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, s - r, s - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, s - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.07, 0.45, 0.55);
    cairo_fill(cr);
    // The phone: a white outline with a screen and a button.
    const double w = s * 0.42, h = s * 0.68, x = (s - w) / 2, y = (s - h) / 2;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.55, 0.85, 0.92);
    cairo_rectangle(cr, x + w * 0.14, y + h * 0.1, w * 0.72, h * 0.7);
    cairo_fill(cr);
    cairo_destroy(cr);
    return surface;
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

int app_icon_source_size(int size) {
    if (size < 17) return 16;
    if (size <= 32) return 32;
    return 64;
}

std::string app_icon_png(int size) {
    if (size <= 0) return {};
    const int source = app_icon_source_size(size);
    cairo_surface_t* picture = draw_icon(source);
    cairo_surface_t* scaled = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(scaled);
    cairo_scale(cr, static_cast<double>(size) / source, static_cast<double>(size) / source);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string png;
    if (cairo_surface_write_to_png_stream(scaled, append_png, &png) != CAIRO_STATUS_SUCCESS)
        png.clear();
    cairo_surface_destroy(scaled);
    cairo_surface_destroy(picture);
    return png;
}

bool prepare_windows_ui() {
    keep_leak_check_rules();
    std::call_once(toolkit_once, [] { toolkit_ready = gtk_init_check(nullptr, nullptr); });
    return toolkit_ready;
}

void run_window_loop() {
    gtk_main();
}

void quit_window_loop() {
    gtk_main_quit();
}

void post_to_window_thread(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                    drop_posted);
}

void show_message_box(std::string_view caption, std::string_view text, bool error_icon) {
    if (!prepare_windows_ui()) {
        std::cerr << caption << ": " << text << std::endl;
        return;
    }
    const std::string body(text);
    // The text is given as an argument of "%s", so it is shown as it is, never as markup.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                            error_icon ? GTK_MESSAGE_ERROR : GTK_MESSAGE_OTHER,
                                            GTK_BUTTONS_OK, "%s", body.c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(caption).c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending()) gtk_main_iteration();
}

std::string toolkit_mnemonic(std::string_view label) {
    std::string out;
    for (std::size_t i = 0; i < label.size(); ++i) {
        const char c = label[i];
        if (c == '&') {
            if (i + 1 < label.size() && label[i + 1] == '&') {
                out += '&';
                ++i;
            } else if (i + 1 < label.size()) {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace lumenvale::platform

namespace lumenvale::platform {

std::vector<std::string> choose_files(std::string_view title) {
    std::vector<std::string> paths;
    if (!prepare_windows_ui()) return paths;
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        std::string(title).c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        for (GSList* file = files; file != nullptr; file = file->next) {
            paths.emplace_back(static_cast<char*>(file->data));
            g_free(file->data);
        }
        g_slist_free(files);
    }
    gtk_widget_destroy(chooser);
    while (gtk_events_pending()) gtk_main_iteration();
    return paths;
}

}  // namespace lumenvale::platform
