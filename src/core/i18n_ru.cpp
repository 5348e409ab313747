#include "core/i18n.h"

namespace tv::i18n {
namespace {

const Entry TABLE[] = {
    {"lang_picker.title", "Выберите язык"},
    {"lang_picker.subtitle", "Язык интерфейса всегда можно изменить позже в Настройках."},
    {"lang_picker.continue", "Продолжить"},
    {"home.mem_value", "{used:.0f} / {total:.0f} МБ"},
    {"keystore.degraded",
     "Системное хранилище паролей не найдено: ключ локального хранилища остался в файле. "
     "{reason}"},
    {"files.size_tb", "{size:.1f} ТБ"},
    {"settings.about_version", "Tervana версии {version}"},
    {"common.refresh", "Обновить"},
    {"common.loading", "Загрузка…"},
    {"common.error", "Ошибка: {error}"},
    {"common.app_name", "Tervana"},
    {"common.cancel", "Отмена"},
    {"common.save", "Сохранить"},
    {"common.close", "Закрыть"},
    {"snippets.placeholders_note",
     "Доступные подстановки: {host}, {user}, {port}, {name} — берутся с сервера, на котором "
     "выполняется сниппет."},
};

}  // namespace

extern const std::span<const Entry> STRINGS_RU = TABLE;

}  // namespace tv::i18n
