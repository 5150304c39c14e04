#pragma once
// The program's language pack: contexts of source texts and their translations, read from an
// XML document <language name=".."><context name=".."><message><source/><translation/>.
#include <QHash>
#include <QTranslator>

class LangTranslator : public QTranslator {
 public:
  // Loads the document; false (and nothing loaded) when it cannot be read or parsed.
  bool LoadXml(const QString& path);
  QString LanguageName() const { return language_; }
  QString translate(const char* context, const char* sourceText,
                    const char* disambiguation = nullptr, int n = -1) const override;
  bool isEmpty() const override { return table_.isEmpty(); }

 private:
  QString language_;
  QHash<QString, QString> table_;  // "context\x1fsource" -> translation
};

// Installs "lang_cn" from the program's resources into the application (the step is skipped when
// the pack is missing). Returns the translator, owned by the application, or null.
LangTranslator* InstallLanguagePack(const QString& path = QStringLiteral(":/lang/lang_cn.xml"));
