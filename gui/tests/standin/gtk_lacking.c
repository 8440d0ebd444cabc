/* A library that stands in for a GTK lacking most of its functions: the first two the file dialog looks up are here,
   the third is not. */
void g_free(void* memory) {
    (void)memory;
}

void g_list_free(void* list) {
    (void)list;
}
