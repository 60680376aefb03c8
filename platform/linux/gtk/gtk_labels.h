// Labels the GTK windows share.
#pragma once

#include <gtk/gtk.h>

namespace lumenvale::platform {

// A label that shows `text` as it is (no markup, no mnemonic: the text may come from anyone),
// left-aligned and wrapped at `width_pixels`, breaking inside a word when the word is longer.
inline GtkWidget* wrapped_text_label(const char* text, int width_pixels) {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
    gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
    if (text != nullptr) gtk_label_set_text(GTK_LABEL(label), text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_widget_set_size_request(label, width_pixels, -1);
    return label;
}

}  // namespace lumenvale::platform
