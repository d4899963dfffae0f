/*
 * Exposes one ready `file` object to JavaScript: Init builds the class, makes a single instance
 * with no arguments and exports it. The path methods take the first argument as a string, collapse
 * repeated "/" and hand the path to the helpers in pathkit/utils.
 */
#include "pathkit/vlm_file.h"

#include "pathkit/utils.h"
#include "support/js_args.h"

// Never filled: the export is one ready instance, not the constructor.
Nan::Persistent<v8::Function> VlmFile::constructor;

void VlmFile::Init(v8::Local<v8::Object> exports) {
  v8::Local<v8::FunctionTemplate> tpl = Nan::New<v8::FunctionTemplate>(New);
  tpl->SetClassName(Nan::New("file").ToLocalChecked());
  tpl->InstanceTemplate()->SetInternalFieldCount(1);
  Nan::SetPrototypeMethod(tpl, "renameFile", ReNameFile);
  Nan::SetPrototypeMethod(tpl, "moveFile", MoveFile);
  Nan::SetPrototypeMethod(tpl, "canConvertAsciiPath", canConvertAsciiPath);
  Nan::SetPrototypeMethod(tpl, "createDirectory", CreateDirectory);
  Nan::SetPrototypeMethod(tpl, "getDriveType", V8GetDriveType);
  v8::Local<v8::Function> fn = Nan::GetFunction(tpl).ToLocalChecked();
  v8::Local<v8::Object> instance = Nan::NewInstance(fn, 0, nullptr).ToLocalChecked();
  Nan::Set(exports, Nan::New("file").ToLocalChecked(), instance);
}

NAN_METHOD(VlmFile::New) {
  if (!info.IsConstructCall()) return;
  auto* self = new VlmFile();
  self->Wrap(info.This());
  info.GetReturnValue().Set(info.This());
}

NAN_METHOD(VlmFile::ReNameFile) {}
NAN_METHOD(VlmFile::MoveFile) {}
NAN_METHOD(VlmFile::canConvertAsciiPath) {}

NAN_METHOD(VlmFile::CreateDirectory) {
  // A missing or non-string first argument throws before anything touches the disk.
  if (info.Length() < 1 || !info[0]->IsString()) return Nan::ThrowError("arguments error!");
  const std::string path = utils::RemoveExtraFileSeparator(kx::addon::Utf8UpToNul(info[0]));
  // An existing directory counts as success; for "a//b/c" the path becomes "a/b/c", and a, a/b and
  // a/b/c are made as needed.
  if (!utils::CreateDir(path)) return Nan::ThrowError("create directory error!");
}

NAN_METHOD(VlmFile::V8GetDriveType) {
  if (info.Length() < 1 || !info[0]->IsString()) return Nan::ThrowError("arguments error!");
}

// Answers true or false rather than throwing when the path is absent or names a file.
NAN_METHOD(VlmFile::IsDirectoryExists) {
  if (info.Length() < 1 || !info[0]->IsString()) return Nan::ThrowError("arguments error!");
  const std::string path = utils::RemoveExtraFileSeparator(kx::addon::Utf8UpToNul(info[0]));
  info.GetReturnValue().Set(Nan::New(utils::DirectoryExists(path)));
}

bool VlmFile::IsPathExist(const std::wstring&) { return false; }
