// The one-line window with GTK: the prompt as plain text, a field as wide as an invite needs,
// the accept button as the window's default (Return in the field presses it) and Esc or the
// window's close button as cancelling.
#include <gtk/gtk.h>

#include "platform/linux/gtk/gtk_labels.h"
#include "platform/src/line_window.h"
#include "platform/src/windows_ui.h"

namespace lumenvale::platform {

namespace {

constexpr int content_width_pixels = 420;

}  // namespace

std::optional<std::string> ask_for_line(const LineRequest& request) {
    if (!prepare_windows_ui()) return std::nullopt;
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel.c_str(), GTK_RESPONSE_CANCEL);
    GtkWidget* accept =
        gtk_dialog_add_button(GTK_DIALOG(dialog), request.accept.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_widget_set_can_default(accept, TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(box, 24);
    gtk_widget_set_margin_end(box, 24);
    gtk_widget_set_margin_top(box, 20);
    gtk_widget_set_margin_bottom(box, 12);
    GtkWidget* prompt = wrapped_text_label(request.prompt.c_str(), content_width_pixels);
    GtkWidget* field = gtk_entry_new();
    gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
    atk_object_set_name(gtk_widget_get_accessible(field), request.field_name.c_str());
    gtk_box_pack_start(GTK_BOX(box), prompt, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), field, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), box);
    gtk_widget_show_all(box);
    gtk_widget_grab_focus(field);

    std::optional<std::string> line;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT)
        line = gtk_entry_get_text(GTK_ENTRY(field));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return line;
}

}  // namespace lumenvale::platform
