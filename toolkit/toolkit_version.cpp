namespace toolkit {

// Linked into the host's about text.
const char* version() {
  return "1.0.0";
}

}  // namespace toolkit
