namespace crashkit {

const char* version() {
  return "1.0.0";
}

}  // namespace crashkit
