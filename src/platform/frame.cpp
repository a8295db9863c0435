// The desktop frame over GTK 3 + WebKitGTK 4.1.
