namespace host {

const char* version() {
  return "1.0.0";
}

}  // namespace host
